# Lists the interfaces whose IID a widl header defines, one
#   WINRT_INTERFACE(name)      an interface of its own (name: its C name)
#   WINRT_INSTANTIATION(name)  an instantiation of a parameterized type
# a line, for an X macro.
#   cmake -DINPUT=ble_winrt.h -DOUTPUT=ble_winrt_iids.inc -P iid_names.cmake
file(STRINGS ${INPUT} lines REGEX "^DEFINE_GUID\\(IID_")
set(text "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DEFINE_GUID\\(IID_([A-Za-z0-9_]+),.*" "\\1" name "${line}")
  if(name MATCHES "^__FI")
    string(APPEND text "WINRT_INSTANTIATION(${name})\n")
  else()
    string(APPEND text "WINRT_INTERFACE(${name})\n")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${text}")
