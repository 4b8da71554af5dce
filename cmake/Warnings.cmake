add_library(dz_warnings INTERFACE)
target_compile_options(dz_warnings INTERFACE -Wall -Wextra -Wshadow -Wformat-nonliteral
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
option(DZ_WERROR "Treat warnings as errors" OFF)
if(DZ_WERROR)
  target_compile_options(dz_warnings INTERFACE -Werror)
endif()
