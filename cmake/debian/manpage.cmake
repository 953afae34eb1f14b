# Makes an installed manual page from one of docs/man (cmake -DPAGE=SOURCE -DOUTPUT=FILE -P):
# the same page in ASCII, every other character as its groff escape (preconv, as man runs it
# in a UTF-8 locale), and before it, for each such character, a fallback for a terminal that
# lacks it: its JSON escape, \u7AD9. So the page renders without a warning from groff in
# every locale, also in the C locale (where man drops the characters it cannot show, or groff
# warns about each) and under env -i, and a parameter key still shows in a form that a
# configuration file may spell it: "\u7AD9\u5730\u5740" is the key "站地址".
execute_process(COMMAND preconv -e UTF-8 INPUT_FILE "${PAGE}"
  OUTPUT_VARIABLE page RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "manpage: preconv ${PAGE} failed (package groff-base): ${error}")
endif()
string(REGEX MATCHALL "\\\\\\[u[0-9A-F]+\\]" glyphs "${page}")
list(REMOVE_DUPLICATES glyphs)
list(SORT glyphs)
set(fallbacks "")
foreach(glyph IN LISTS glyphs)
  string(REGEX REPLACE "^\\\\\\[u([0-9A-F]+)\\]$" "\\1" code "${glyph}")
  string(APPEND fallbacks ".if !c${glyph} .char ${glyph} \\[rs]u${code}\n")
endforeach()
file(WRITE "${OUTPUT}" "${fallbacks}${page}")
