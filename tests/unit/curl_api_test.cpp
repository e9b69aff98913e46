#include "net/curl_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "https_test_server.h"
#include "net/http.h"

namespace vorl::http {
namespace {

std::string load_error(const char* library_name) {
    try {
        load_curl_api(library_name);
    } catch (const OtherError& error) {
        return error.what();
    }
    return "";
}

TEST(CurlApiTest, LoadFailuresAreClearErrors) {
    // Not found at all.
    std::string missing = load_error("libvorl-no-such-library.so.1");
    EXPECT_EQ(missing.rfind("Cannot load libvorl-no-such-library.so.1: ", 0), 0u) << missing;
    EXPECT_NE(missing.find("libvorl-no-such-library.so.1: cannot open"), std::string::npos)
        << missing;
    // Found, but not libcurl: names the first function it lacks.
    std::string wrong = load_error("libz.so.1");
    EXPECT_EQ(wrong.rfind("Cannot load libz.so.1: it lacks the function curl_global_init", 0), 0u)
        << wrong;
}

TEST(CurlApiTest, LoadsTheInstalledLibrary) {
    CurlApi api = load_curl_api(CURL_LIBRARY);
    EXPECT_STREQ(api.easy_strerror(CURLE_OK), curl_api().easy_strerror(CURLE_OK));
    CURL* handle = api.easy_init();
    ASSERT_NE(handle, nullptr);
    // The variadic pointers pass arguments as libcurl reads them.
    EXPECT_EQ(api.easy_setopt(handle, CURLOPT_URL, "https://example.invalid/"), CURLE_OK);
    char* url = nullptr;
    EXPECT_EQ(api.easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
    EXPECT_STREQ(url, "https://example.invalid/");
    api.easy_cleanup(handle);
}

// Followers create their clients on several threads: the first use of libcurl
// may come from many threads at once. Each test runs in its own process, so the
// clients made here are the first of this process.
TEST(CurlApiTest, FirstUseFromManyThreadsAtOnce) {
    testing::HttpsTestServer server;
    constexpr int THREADS = 8;
    std::vector<long> statuses(THREADS, 0);
    std::vector<std::string> errors(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            try {
                Request request;
                request.method = "GET";
                request.url = server.url("/echo/x");
                request.tls.ca_pem = server.pem("ca.crt");
                statuses[i] = make_curl_transport()->send(request).status;
            } catch (const std::exception& error) {
                errors[i] = error.what();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < THREADS; ++i) {
        EXPECT_EQ(errors[i], "") << "thread " << i;
        EXPECT_EQ(statuses[i], 200) << "thread " << i;
    }
}

}  // namespace
}  // namespace vorl::http
