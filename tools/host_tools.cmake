# Build-time tools of the project, built for the machine that runs the build (in the Windows
# build by the host's compiler, not the cross compiler), and the steps that use them:
#   velmorant_pack_assets(TARGET FOLDER FUNCTION): a static library TARGET that defines
#     `velmorant::shell::AssetTable FUNCTION()` with every file below FOLDER;
#   the icon pictures and files in ${velmorant_icons_dir}, made from ui/logo-mark.svg
#     (target velmorant_icons).
include_guard(GLOBAL)
# Paths are kept in the cache so that every folder of the build sees them.

# velmorant_host_tool(NAME SOURCE LIBS...) sets velmorant_tool_NAME to the tool's path.
function(velmorant_host_tool name source)
  if(CMAKE_CROSSCOMPILING)
    set(exe ${PROJECT_BINARY_DIR}/tools/${name})
    set(libs)
    foreach(l ${ARGN})
      list(APPEND libs -l${l})
    endforeach()
    add_custom_command(OUTPUT ${exe}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/tools
      COMMAND c++ -std=c++20 -O2 -I${PROJECT_SOURCE_DIR}/src ${source} -o ${exe} ${libs}
      DEPENDS ${source} ${PROJECT_SOURCE_DIR}/src/shell/assets.hpp
      COMMENT "Building the host tool ${name}")
    add_custom_target(${name}_tool DEPENDS ${exe})
    set(velmorant_tool_${name} ${exe} CACHE INTERNAL "")
  else()
    add_executable(${name} ${source})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    foreach(l ${ARGN})
      target_link_libraries(${name} PRIVATE ${l})
    endforeach()
    add_custom_target(${name}_tool DEPENDS ${name})
    set(velmorant_tool_${name} $<TARGET_FILE:${name}> CACHE INTERNAL "")
  endif()
endfunction()

velmorant_host_tool(pack_assets ${PROJECT_SOURCE_DIR}/tools/pack_assets.cpp brotlienc sodium)
velmorant_host_tool(icon_files ${PROJECT_SOURCE_DIR}/tools/icon_files.cpp)

function(velmorant_pack_assets target folder function)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${velmorant_tool_pack_assets} --out ${out} --function ${function}
            --replace "@VELMORANT_CABINET@=${VELMORANT_CABINET}" ${folder}
    DEPENDS ${files} pack_assets_tool ${velmorant_tool_pack_assets}
    COMMENT "Packing ${folder}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC velmorant_shell)
endfunction()

set(velmorant_icons_dir ${PROJECT_BINARY_DIR}/icons CACHE INTERNAL "")
set(velmorant_icon_outputs)
foreach(f 16.png 24.png 32.png 48.png 64.png 128.png 256.png 512.png icon.ico icon.icns)
  list(APPEND velmorant_icon_outputs ${velmorant_icons_dir}/${f})
endforeach()
add_custom_command(OUTPUT ${velmorant_icon_outputs}
  COMMAND ${PROJECT_SOURCE_DIR}/tools/make_icons ${PROJECT_SOURCE_DIR}/ui/logo-mark.svg
          ${velmorant_tool_icon_files} ${velmorant_icons_dir}
  DEPENDS ${PROJECT_SOURCE_DIR}/ui/logo-mark.svg ${PROJECT_SOURCE_DIR}/tools/make_icons icon_files_tool
          ${velmorant_tool_icon_files}
  COMMENT "Making the icons"
  VERBATIM)
add_custom_target(velmorant_icons DEPENDS ${velmorant_icon_outputs})

# velmorant_embed_file(OUT_CPP FILE SYMBOL): a source file that defines
# `extern const unsigned char SYMBOL[]` and `extern const std::size_t SYMBOL_size`.
function(velmorant_embed_file out file symbol)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol} -P ${PROJECT_SOURCE_DIR}/tools/embed_file.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/tools/embed_file.cmake
    VERBATIM)
endfunction()
