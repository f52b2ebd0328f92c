# The mosquitto programs the daemon's end-to-end tests start (tests/bridge, tests/web).
find_program(RAVLO_MOSQUITTO mosquitto PATHS /usr/sbin /usr/local/sbin REQUIRED)
find_program(RAVLO_MOSQUITTO_SUB mosquitto_sub REQUIRED)
find_program(RAVLO_MOSQUITTO_PUB mosquitto_pub REQUIRED)
