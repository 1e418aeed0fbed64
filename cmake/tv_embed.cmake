# tv_embed_files(<target> <symbol> <root-dir> <files...>)
# Builds the files into <target> as a read-only tree: a generated source
# defines `const tv::base::EmbedFS& <symbol>()` (symbol qualified, such as
# tv::detect::manifestFiles) whose paths are relative to <root-dir>. The
# source is regenerated whenever one of the files changes; declare the
# function in a header of the package yourself.
set(TV_EMBED_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/tv_embed_gen.cmake)

function(tv_embed_files target symbol root)
  string(REGEX REPLACE "::" "_" stem "${symbol}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${stem}_embed.cpp)
  set(config ${CMAKE_CURRENT_BINARY_DIR}/${stem}_embed_files.cmake)
  set(abs_files "")
  foreach(f IN LISTS ARGN)
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${root})
    list(APPEND abs_files ${abs})
  endforeach()
  # The list goes through a file: command lines would split it at semicolons.
  file(CONFIGURE OUTPUT ${config} CONTENT
    "set(SYMBOL \"${symbol}\")\nset(ROOT \"${root}\")\nset(FILES \"${abs_files}\")\n")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DCONFIG=${config} -DOUT=${out} -P ${TV_EMBED_GENERATOR}
    DEPENDS ${abs_files} ${config} ${TV_EMBED_GENERATOR}
    COMMENT "Embedding files for ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  # Long string literals are the point here.
  set_source_files_properties(${out} PROPERTIES COMPILE_OPTIONS "-Wno-overlength-strings")
endfunction()

# tv_embed_dir(<target> <symbol> <dir> <stamp>)
# Like tv_embed_files for every file under <dir>, a folder that another build
# step fills: the step's output <stamp> tells when to embed again, since the
# file names (content-hashed, for instance) are known only after it ran.
function(tv_embed_dir target symbol dir stamp)
  string(REGEX REPLACE "::" "_" stem "${symbol}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${stem}_embed.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${symbol} -DDIR=${dir} -DOUT=${out} -P ${TV_EMBED_GENERATOR}
    DEPENDS ${stamp} ${TV_EMBED_GENERATOR}
    COMMENT "Embedding ${dir} for ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES COMPILE_OPTIONS "-Wno-overlength-strings")
endfunction()
