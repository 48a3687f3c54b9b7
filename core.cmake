# Sources of the UI-free core (see the top-level CMakeLists.txt).
target_sources(cmpp2_core PRIVATE
  app/Core.cpp
  app/StartStop.cpp
  cmpp/Link.cpp
  cmpp/Dispatcher.cpp
  mt/SubmitLoop.cpp
  mt/SubmitResp.cpp
  mo/DeliverHandler.cpp)
target_link_libraries(cmpp2_core PUBLIC
  cmpp2_appshell cmpp2_codec cmpp2_mt cmpp2_mo cmpp2_store Qt6::Core Qt6::Network Qt6::Sql)
