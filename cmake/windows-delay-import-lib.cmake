# Makes OUT, a delay-import library for DLL, from the exports of IMPORT_LIB (cmake -P; called
# by velmora_delay_load).
execute_process(COMMAND ${NM} ${IMPORT_LIB} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]* I __imp_[^\n]*" imports "${symbols}")
set(def "LIBRARY ${DLL}\nEXPORTS\n")
foreach(line ${imports})
  string(REGEX REPLACE ".* I __imp_" "" name "${line}")
  string(APPEND def "${name}\n")
endforeach()
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(WRITE ${OUT}.def "${def}")
# dlltool names the library's members and symbols after the output path as given: run in the
# folder with the bare name, the library is the same from any build folder (the release's
# relink kit ships it).
get_filename_component(name ${OUT} NAME)
execute_process(COMMAND ${DLLTOOL} --input-def ${name}.def --output-delaylib ${name}
  WORKING_DIRECTORY ${dir} COMMAND_ERROR_IS_FATAL ANY)
