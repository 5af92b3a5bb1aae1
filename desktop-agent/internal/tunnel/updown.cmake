# Tunnel bring-up and teardown. The sequence itself is engine-neutral and lives
# in halvex_tunnel; the production wiring with our engine is halvex_tunnel_up.
target_sources(halvex_tunnel PRIVATE tunnel.cc routes.cc)
target_link_libraries(halvex_tunnel PUBLIC halvex_keys)

halvex_test(tunnel_updown_test SOURCES tunnel_test.cc LIBS halvex_tunnel)

if(TARGET halvex_wg)
  add_library(halvex_tunnel_up STATIC up.cc)
  target_link_libraries(halvex_tunnel_up PUBLIC halvex_tunnel halvex_wg PRIVATE halvex_warnings)
endif()

# Route guard, its record and the route monitor's netlink filter (Linux headers).
if(NOT APPLE)
  halvex_test(tunnel_guard_test SOURCES route_guard_test.cc firewall_test.cc lan_test.cc test_util.cc LIBS halvex_tunnel)
endif()
