# Writes the table of code points that count as letters or digits in the
# Unicode sense (general category L*, or numeric type Decimal or Digit) from
# the Unicode character database, as sorted, merged ranges.
#   cmake -DINPUT=UnicodeData.txt -DOUTPUT=alnum_ranges.inc -P alnum_table.cmake
# Fields of a UnicodeData.txt line: 0 code, 1 name, 2 general category, ...,
# 6 decimal digit value, 7 digit value (set for both Decimal and Digit types).
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${INPUT}" lines
     REGEX "^[0-9A-F]+;[^;]*;(L[ultmo];|[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[0-9])")

set(body "")
set(count 0)
set(low -1)
set(high -2)
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([0-9A-F]+);([^;]*);" _ "${line}")
  math(EXPR code "0x${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  math(EXPR next "${high} + 1")
  if(name MATCHES ", Last>$" OR code EQUAL next)
    # A range's last line closes the range its first line opened.
    set(high ${code})
  else()
    if(low GREATER_EQUAL 0)
      math(EXPR low_hex "${low}" OUTPUT_FORMAT HEXADECIMAL)
      math(EXPR high_hex "${high}" OUTPUT_FORMAT HEXADECIMAL)
      string(APPEND body "    {${low_hex}, ${high_hex}},\n")
      math(EXPR count "${count} + 1")
    endif()
    set(low ${code})
    set(high ${code})
  endif()
endforeach()
math(EXPR low_hex "${low}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR high_hex "${high}" OUTPUT_FORMAT HEXADECIMAL)
string(APPEND body "    {${low_hex}, ${high_hex}},\n")
math(EXPR count "${count} + 1")

file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by alnum_table.cmake; do not edit.\n"
  "// Letters (L*) and digits (numeric type Decimal or Digit): ${count} ranges.\n"
  "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
