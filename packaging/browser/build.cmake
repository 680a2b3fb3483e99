# Builds the extension for both browser families from this one tree:
#   cmake -DSOURCE=<this folder> -DICONS=<packaging/icons> -DOUT=<folder> -DVERSION=<x.y.z> -P build.cmake
# gives OUT/chromium and OUT/firefox (unpacked, loadable as they are) and
# OUT/quorvel-chromium-VERSION.zip and OUT/quorvel-firefox-VERSION.zip.
# Chromium runs the background script as a service worker and takes "key" (the
# fixed extension id the helper's manifest names); Firefox runs it as a
# background script and knows the extension by its gecko id.
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE ICONS OUT VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build.cmake: -D${var}=... is missing")
  endif()
endforeach()

file(READ ${SOURCE}/manifest.json manifest)
string(JSON manifest SET "${manifest}" version "\"${VERSION}\"")
set(files manifest.json background.js options.html options.js)
file(GLOB locales RELATIVE ${SOURCE} ${SOURCE}/_locales/*/messages.json)
set(icon_sizes 16 32 48 128)

foreach(browser chromium firefox)
  set(dir ${OUT}/${browser})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir}/icons)
  if(browser STREQUAL "chromium")
    string(JSON browser_manifest REMOVE "${manifest}" browser_specific_settings)
    string(JSON browser_manifest REMOVE "${browser_manifest}" background scripts)
  else()
    string(JSON browser_manifest REMOVE "${manifest}" key)
    string(JSON browser_manifest REMOVE "${browser_manifest}" background service_worker)
  endif()
  file(WRITE ${dir}/manifest.json "${browser_manifest}\n")
  foreach(file background.js options.html options.js)
    file(COPY ${SOURCE}/${file} DESTINATION ${dir})
  endforeach()
  file(COPY ${SOURCE}/_locales DESTINATION ${dir})
  set(icons)
  foreach(size ${icon_sizes})
    file(COPY ${ICONS}/quorvel-${size}.png DESTINATION ${dir}/icons)
    list(APPEND icons icons/quorvel-${size}.png)
  endforeach()
  set(zip ${OUT}/quorvel-${browser}-${VERSION}.zip)
  file(REMOVE ${zip})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip -- ${files} ${locales} ${icons}
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "build.cmake: could not write ${zip}")
  endif()
endforeach()
