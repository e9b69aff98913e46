"""The cluster simulator: a local stand-in for the cluster that vorl, kubectl and git talk to.

Modules, one per concern:
  tls        certificates (openssl) and TLS listeners
  httpbase   the HTTP/1.1 server, routing, request log, chunked streaming
  h2serve    HTTP/2 on a connection whose client chose it (many streams, one thread)
  clock      the simulated clock (speed) and time stamps
  scenario   scenario defaults, files and faults
  kubeapi    the Kubernetes API listener (discovery, objects, pod logs)
  cluster    the objects the Kubernetes API serves
  argo       the Argo workflow engine: workflow shapes, steps over time, pods
  podlogs    the lines the pods' containers write
  keycloak   the token endpoint
  activity   the activity service (activities, sessions, stages)
  media      what process-media does with the media directory
  gitserver  the version-control service (git smart HTTP via git http-backend)
  gateway    the API gateway listener that routes to keycloak, activity service, git, /_sim
  main       command line, start-up, env file, readiness, shutdown
"""
