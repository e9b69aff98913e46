"""Listener 2: the API gateway. Routes to Keycloak, the activity service, the
version-control service and the simulator's own control endpoint (`/_sim/...`).

The control endpoint changes the scenario while the simulator runs; it requires the
header `X-Sim-Token` with the token from `<state>/env` (VORL_SIM_CONTROL_TOKEN), so
nothing else on the machine can steer it.
"""

import secrets

from .activity import ServiceError
from .httpbase import Handler
from .keycloak import REALM_PATH, parse_form

API = "/apis/vorl/v1"
NAME = r"([^/]+)"


class GatewayHandler(Handler):
    routes = [
        ("GET", r"/_sim/ready", "sim_ready"),
        ("GET", r"/_sim/state", "sim_state"),
        ("GET", r"/_sim/scenario", "sim_get_scenario"),
        ("POST", r"/_sim/scenario", "sim_set_scenario"),
        ("POST", r"/_sim/speed", "sim_set_speed"),
        ("GET", REALM_PATH + r"/\.well-known/openid-configuration", "kc_discovery"),
        ("POST", REALM_PATH + r"/protocol/openid-connect/token", "kc_token"),
        ("GET", API + r"/activities", "api_list_activities"),
        ("POST", API + r"/activities", "api_create_activity"),
        ("GET", API + rf"/activities/{NAME}", "api_get_activity"),
        ("PATCH", API + rf"/activities/{NAME}", "api_patch_activity"),
        ("POST", API + rf"/activities/{NAME}/history/run", "api_run"),
        ("POST", API + rf"/activities/{NAME}/history/resume", "api_resume"),
        ("POST", API + rf"/activities/{NAME}/history/restart", "api_restart"),
        ("POST", API + rf"/activities/{NAME}/history/abort", "api_abort"),
        ("GET", API + rf"/activities/{NAME}/sessions", "api_list_sessions"),
        ("GET", API + rf"/activities/{NAME}/sessions/{NAME}", "api_get_session"),
        ("*", r"/fenric/dovra/([^/]+\.git)(/.*)?", "git"),
    ]

    @property
    def app(self):
        return self.server.app

    # -- control ------------------------------------------------------------------------

    def _control_allowed(self):
        given = self.headers.get("X-Sim-Token", "")
        if secrets.compare_digest(given, self.app.control_token):
            return True
        self.reply(403, {"error": "X-Sim-Token missing or wrong"})
        return False

    def sim_ready(self):
        self.reply(200, {"ready": True})

    def sim_state(self):
        if self._control_allowed():
            self.reply(200, self.app.state_view())

    def sim_get_scenario(self):
        if self._control_allowed():
            self.reply(200, self.app.scenario.snapshot())

    def sim_set_scenario(self):
        if not self._control_allowed():
            return
        try:
            self.app.scenario.merge(self.json_body() or {})
        except ValueError as e:
            return self.reply(400, {"error": str(e)})
        self.reply(200, self.app.scenario.snapshot())

    def sim_set_speed(self):
        if not self._control_allowed():
            return
        try:
            self.app.clock.set_speed((self.json_body() or {})["speed"])
        except (ValueError, KeyError, TypeError) as e:
            return self.reply(400, {"error": f"bad speed: {e}"})
        self.reply(200, {"speed": self.app.clock.speed})

    # -- keycloak -----------------------------------------------------------------------

    def kc_discovery(self):
        self.reply(200, self.app.keycloak.discovery(f"https://127.0.0.1:{self.server.port}"))

    def kc_token(self):
        code, body = self.app.keycloak.token(parse_form(self.body), self.basic_credentials())
        self.reply(code, body)

    # -- activity service ---------------------------------------------------------------

    def _service(self, call, *args, with_body=False):
        if not self.app.keycloak.valid(self.bearer_token()):
            return self.reply(401, {"error": "Unauthorized", "detail": "a valid bearer token is required"})
        try:
            if with_body:
                try:
                    body = self.json_body()
                except ValueError as e:
                    return self.reply(400, {"error": f"body is not JSON: {e}"})
                args = (*args, body)
            code, answer = call(*args)
        except ServiceError as e:
            return self.reply(e.status, {"error": str(e)})
        self.reply(code, answer)

    def api_list_activities(self):
        self._service(self.app.activities.list_activities)

    def api_create_activity(self):
        self._service(self.app.activities.create_activity, with_body=True)

    def api_get_activity(self, name):
        self._service(self.app.activities.get_activity, name)

    def api_patch_activity(self, name):
        self._service(self.app.activities.patch_activity, name, with_body=True)

    def api_run(self, name):
        self._service(self.app.activities.run, name, with_body=True)

    def api_resume(self, name):
        self._service(self.app.activities.resume, name, with_body=True)

    def api_restart(self, name):
        self._service(self.app.activities.restart, name, with_body=True)

    def api_abort(self, name):
        self._service(self.app.activities.abort, name, with_body=True)

    def api_list_sessions(self, name):
        self._service(self.app.activities.list_sessions, name)

    def api_get_session(self, name, session):
        self._service(self.app.activities.get_session, name, session)

    # -- version-control service ----------------------------------------------------------

    def git(self, repo, rest):
        if not self.app.git.authorized(self.basic_credentials()):
            return self.reply(401, "authentication required\n", "text/plain",
                              {"WWW-Authenticate": 'Basic realm="fenric"'})
        self.app.git.serve(self, f"/fenric/dovra/{repo}{rest or ''}")

    def logged_body(self):
        if self.route_path.startswith("/fenric/"):
            return {"bytes": len(self.body)} if self.body else None
        return super().logged_body()
