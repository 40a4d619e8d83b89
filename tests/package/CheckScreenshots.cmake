# Every screenshot an AppStream file refers to is one of the README's pictures in
# data/screenshots (the home page serves that folder), and there is at least one.
# cmake -DMETAINFO=FILE -DSCREENSHOTS=DIR -P CheckScreenshots.cmake
file(READ ${METAINFO} _text)
string(REGEX MATCHALL "<image>[^<]*</image>" _images "${_text}")
if(NOT _images)
  message(FATAL_ERROR "${METAINFO}: no screenshot")
endif()
foreach(_image IN LISTS _images)
  string(REGEX REPLACE "^<image>.*/screenshots/([^/<]+)</image>$" "\\1" _name "${_image}")
  if(_name STREQUAL _image OR NOT EXISTS ${SCREENSHOTS}/${_name})
    message(FATAL_ERROR "${METAINFO}: ${_image} is not a picture of ${SCREENSHOTS}")
  endif()
endforeach()
