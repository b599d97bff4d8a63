# Build settings: the addresses and keys the agent is built with. Tests
# configure their own values (loopback servers, a data directory in a
# temporary folder) through the same cache variables.
set(TANDRO_RELAY_HOST "relay.tandro.ru" CACHE STRING "host of the built-in relay address")
set(TANDRO_FORMER_RELAY_HOST "tandro-relay.fly.dev" CACHE STRING "former relay host rewritten in tandro.conf")
set(TANDRO_PORTAL_BASE "https://my.tandro.ru" CACHE STRING "account portal base address")
set(TANDRO_UPDATE_BASE "https://update.tandro.ru/update" CACHE STRING "update server base address")
set(TANDRO_STUN_HOST "stun.l.google.com" CACHE STRING "public STUN host used by the self-test")
set(TANDRO_UPDATE_KEY "" CACHE STRING "Ed25519 public key of the update manifest, base64")
set(TANDRO_MACHINE_DATA_DIR "/var/lib/tandro" CACHE STRING "machine-wide data directory")
set(TANDRO_DOWNLOAD_PAGE "https://tandro.ru/download" CACHE STRING "download page address")

configure_file(${CMAKE_SOURCE_DIR}/src/core/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/core/build_settings.h @ONLY)
