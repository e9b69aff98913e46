"""Certificates for the simulated cluster, made with the openssl command line.

One CA signs a server certificate (valid for 127.0.0.1 and localhost, used by both
listeners) and an admin client certificate (what the admin kubeconfig carries).
The Kubernetes API listener demands a client certificate from this CA, as a real
API server does; the gateway listener only presents its server certificate.
"""

import os
import ssl
import subprocess


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Certificates:
    """Paths of the PEM files under `<state>/tls`."""

    def __init__(self, directory):
        self.dir = directory
        self.ca_cert = os.path.join(directory, "ca.crt")
        self.ca_key = os.path.join(directory, "ca.key")
        self.server_cert = os.path.join(directory, "server.crt")
        self.server_key = os.path.join(directory, "server.key")
        self.client_cert = os.path.join(directory, "admin.crt")
        self.client_key = os.path.join(directory, "admin.key")

    def create(self):
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        d = self.dir
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "30",
                 "-subj", "/CN=vorl-sim cluster CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
        self._issue("server", "/CN=vorl-sim", [
            "subjectAltName=IP:127.0.0.1,DNS:localhost",
            "extendedKeyUsage=serverAuth",
            "keyUsage=critical,digitalSignature,keyEncipherment",
            "basicConstraints=critical,CA:FALSE"])
        self._issue("admin", "/O=system:masters/CN=kubernetes-admin", [
            "extendedKeyUsage=clientAuth",
            "keyUsage=critical,digitalSignature,keyEncipherment",
            "basicConstraints=critical,CA:FALSE"])
        for name in os.listdir(d):
            if name.endswith(".key"):
                os.chmod(os.path.join(d, name), 0o600)

    def _issue(self, name, subject, extensions):
        d = self.dir
        ext_file = os.path.join(d, f"{name}.ext")
        with open(ext_file, "w") as f:
            f.write("\n".join(extensions) + "\n")
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", subject, cwd=d)
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", f"{name}.crt", "-days", "30",
                 "-extfile", ext_file, cwd=d)
        os.remove(os.path.join(d, f"{name}.csr"))
        os.remove(ext_file)

    def server_context(self, require_client_cert, http2=False):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.server_cert, self.server_key)
        ctx.set_alpn_protocols(["h2", "http/1.1"] if http2 else ["http/1.1"])
        if require_client_cert:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(self.ca_cert)
        return ctx

    def client_context(self, with_client_cert=False):
        """A client context trusting the CA, for readiness checks and tests."""
        ctx = ssl.create_default_context(cafile=self.ca_cert)
        if with_client_cert:
            ctx.load_cert_chain(self.client_cert, self.client_key)
        return ctx

    @staticmethod
    def pem_base64(path):
        import base64
        with open(path, "rb") as f:
            return base64.b64encode(f.read()).decode()
