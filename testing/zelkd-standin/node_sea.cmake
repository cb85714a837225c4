# Whether this machine's node can be made into the stand-in's single executable: it must carry
# the injection fuse in its own executable (a node built as a small launcher over a shared libnode,
# as Debian's own package is, does not). A node that has it is looked for once per build folder.
find_program(ZELK_NODE node REQUIRED)
find_program(ZELK_NPM npm REQUIRED)

function(zelk_node_can_make_sea out)
  file(TIMESTAMP "${ZELK_NODE}" stamp)
  if(NOT ZELK_NODE_SEA_CHECKED STREQUAL "${ZELK_NODE} ${stamp}")
    file(STRINGS "${ZELK_NODE}" fuse LIMIT_COUNT 1 REGEX "NODE_SEA_FUSE_fce680ab2cc467b6e072b8b5df1996b2")
    if(NOT fuse)
      set(${out} OFF PARENT_SCOPE)
      return()
    endif()
    set(ZELK_NODE_SEA_CHECKED "${ZELK_NODE} ${stamp}" CACHE INTERNAL "node checked for the injection fuse")
  endif()
  set(${out} ON PARENT_SCOPE)
endfunction()
