# Builds the .deb with CPack into a scratch folder and checks its contents and control fields.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND cpack -G DEB -B ${WORK_DIR} --config ${BUILD_DIR}/CPackConfig.cmake
                WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${out}${err}")
endif()
file(GLOB debs ${WORK_DIR}/*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one package, found: ${debs}")
endif()
execute_process(COMMAND dpkg-deb -c ${debs} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -c failed on ${debs}")
endif()
foreach(f ./usr/bin/tarnwick ./usr/bin/tarnwick-convert
          ./usr/share/applications/tarnwick.desktop
          ./usr/share/icons/hicolor/scalable/apps/tarnwick.svg
          ./usr/share/metainfo/org.velmora.Tarnwick.metainfo.xml
          ./usr/share/man/man1/tarnwick-convert.1.gz tkcodec.so)
  string(FIND "${listing}" "${f}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks ${f}:\n${listing}")
  endif()
endforeach()
execute_process(COMMAND dpkg-deb -f ${debs} Package Version Depends OUTPUT_VARIABLE fields)
# (libtiff, giflib and FFTW are opened at first use, so no linked file names them)
foreach(want "Package: tarnwick" "Version: 1.24.8.23" "libraw" "libqt6widgets6" "libtiff" "libgif"
             "libfftw3")
  string(FIND "${fields}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "control fields lack ${want}:\n${fields}")
  endif()
endforeach()
# the manual page is the converter's help
execute_process(COMMAND sh -c "dpkg-deb --fsys-tarfile '${debs}' | tar -xO ./usr/share/man/man1/tarnwick-convert.1.gz | gzip -dc"
                OUTPUT_VARIABLE man)
# (the page escapes each "-" of an option as "\-")
foreach(want ".TH TARNWICK-CONVERT" "\\-\\-info" "\\-\\-output\\-dir")
  string(FIND "${man}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the manual page lacks ${want}")
  endif()
endforeach()
message(STATUS "package ${debs} checked")
