# Fails when a library exports a name outside the documented ones.
# cmake -DNM=nm -DOBJDUMP=objdump [-DARCHIVE=lib.a] [-DSHARED=lib.so]
#       [-DTOOLKIT=a.so;b.so] -P check_symbols.cmake
#
# The LDAP library (archive and shared library) may define, as global names:
# C names with the prefixes ldap_, ber_, fber_, dzpt_ and nuv_ (the code-page
# library), wexsnprintf, wexasprintf and auto_server_locate; C++ names in the
# namespaces dz and dzpt; and what the compiler emits for the C++ run-time
# (std:: and __gnu_cxx:: instantiations, their type information, DW.ref.*).
# None of the library's own names may be weak unless the compiler made it
# so for an inline function or a class's type information (a COMDAT
# section of its own): a weak default would let any program replace it
# unnoticed. The toolkit libraries export zek_ names only.
cmake_minimum_required(VERSION 3.20)
foreach(_v NM OBJDUMP)
  if(NOT ${_v})
    message(FATAL_ERROR "check_symbols.cmake: ${_v} not set")
  endif()
endforeach()

set(_c_prefixes "^(ldap_|ber_|fber_|dzpt_|nuv_)")
set(_c_names wexsnprintf wexasprintf auto_server_locate)
# C++ special-name prefixes (vtables, type information, guards, thread-local
# wrappers, thunks) and local entities, before the namespace.
set(_cxx_head "^_Z(T[VISTHW]|G[VR]|Thn?[0-9]+_|Tvn?[0-9]+_n?[0-9]+_)?Z?N?[rVKRO]*")
# dz and dzpt, and members of the library's C types (struct ldap_pblock).
set(_ours_cxx "${_cxx_head}(2dz|4dzpt)|^_ZN[rVKRO]*[0-9]+(ldap_|ber_|fber_|dzpt_|nuv_)")
# std (St and the standard abbreviations Sa, Sb, Ss, Si, So, Sd), the
# compiler's helpers and the type information it emits as weak for any
# type (function types too, under the sanitizers).
set(_runtime "(${_cxx_head}(St|S[absiod]|9__gnu_cxx|10__cxxabiv1))|^DW\\.ref\\.|^__clang_call_terminate$")
set(_weak_runtime "^_ZT[IS]")

# Until the SSL layer lands these four keep their C names (its engineers
# move them); delete the set once they are in namespace dz.
set(_ssl_pending open_ssl_connection ssl_close_direct ldap_ssl_env_release ldap_ssl_get_session_option)

set(_faults 0)

function(fault text)
  message(SEND_ERROR "${text}")
  math(EXPR _n "${_faults} + 1")
  set(_faults ${_n} PARENT_SCOPE)
endfunction()

# Whether name may be exported (weak: it is a weak symbol in a COMDAT
# section), and whether it is one of the library's own.
function(classify name weak out_allowed out_ours)
  set(_allowed 0)
  set(_ours 0)
  if(name MATCHES "${_c_prefixes}" OR name IN_LIST _c_names OR name MATCHES "${_ours_cxx}")
    set(_allowed 1)
    set(_ours 1)
  elseif(name MATCHES "${_runtime}")
    set(_allowed 1)
  elseif(name MATCHES "${_weak_runtime}" AND weak)
    set(_allowed 1)
  elseif(name IN_LIST _ssl_pending)
    set(_allowed 1)
    set(_ours 1)
  else()
    set(_ours 1)
  endif()
  set(${out_allowed} ${_allowed} PARENT_SCOPE)
  set(${out_ours} ${_ours} PARENT_SCOPE)
endfunction()

# Lines "TYPE NAME" of the defined global symbols.
function(defined_globals file dynamic out)
  if(dynamic)
    set(_args -D --defined-only)
  else()
    set(_args -g --defined-only)
  endif()
  execute_process(COMMAND ${NM} ${_args} ${file} OUTPUT_VARIABLE _text RESULT_VARIABLE _rc
    ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${file}: ${_err}")
  endif()
  string(REGEX MATCHALL "[^\n]+" _lines "${_text}")
  set(_list "")
  foreach(_l IN LISTS _lines)
    if(_l MATCHES "^[0-9a-fA-F]* ?([A-Za-z]) ([^ @]+)")
      list(APPEND _list "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} "${_list}" PARENT_SCOPE)
endfunction()

# Marks the weak symbols of an archive that sit in a section of their own
# (the compiler's COMDAT groups for inline functions and type information):
# _comdat_<name> is set in the caller's scope.
macro(mark_comdat_weak file)
  execute_process(COMMAND ${OBJDUMP} -t -w ${file} OUTPUT_VARIABLE _text RESULT_VARIABLE _rc
    ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} ${file}: ${_err}")
  endif()
  string(REGEX MATCHALL "[^\n]+" _lines "${_text}")
  foreach(_l IN LISTS _lines)
    if(_l MATCHES "^[0-9a-fA-F]+ .w..... ([^ \t]+)[ \t]+[0-9a-fA-F]+ (\\.hidden )?([^ ]+)$")
      set(_name "${CMAKE_MATCH_3}")
      if(CMAKE_MATCH_1 MATCHES "\\.(_Z|DW\\.ref\\.)")
        set("_comdat_${_name}" 1)
      endif()
    endif()
  endforeach()
endmacro()

function(check_library file dynamic)
  defined_globals(${file} ${dynamic} _symbols)
  if(NOT dynamic)
    mark_comdat_weak(${file})
  endif()
  get_filename_component(_short ${file} NAME)
  list(LENGTH _symbols _count)
  foreach(_s IN LISTS _symbols)
    string(REGEX REPLACE "^(.) (.*)$" "\\1" _type "${_s}")
    string(REGEX REPLACE "^(.) (.*)$" "\\2" _name "${_s}")
    set(_weak 0)
    if(_type MATCHES "^[WVwv]$")
      set(_weak 1)
    endif()
    set(_vague 0)
    if(_weak AND NOT dynamic AND DEFINED "_comdat_${_name}")
      set(_vague 1)
    endif()
    classify("${_name}" ${_vague} _allowed _ours)
    if(NOT _allowed)
      fault("${_short}: ${_name} (${_type}) is outside the documented names")
    elseif(_ours AND _weak AND NOT _vague)
      fault("${_short}: ${_name} is weak")
    endif()
  endforeach()
  message(STATUS "symbols: ${_short}: ${_count} defined global names checked")
  set(_faults ${_faults} PARENT_SCOPE)
endfunction()

if(ARCHIVE)
  check_library(${ARCHIVE} 0)
endif()
if(SHARED)
  check_library(${SHARED} 1)
endif()
foreach(_lib IN LISTS TOOLKIT)
  defined_globals(${_lib} 1 _symbols)
  get_filename_component(_short ${_lib} NAME)
  foreach(_s IN LISTS _symbols)
    string(REGEX REPLACE "^(.) (.*)$" "\\2" _name "${_s}")
    if(NOT _name MATCHES "^zek_")
      fault("${_short}: ${_name} is outside the toolkit's zek_ names")
    endif()
  endforeach()
endforeach()

if(_faults GREATER 0)
  message(FATAL_ERROR "symbols: ${_faults} exported name(s) outside the documented ones")
endif()
message(STATUS "symbols: every exported name is a documented one")
