# cmake -DOBJDUMP=... -DIMAGE=... -DLISTING=... -P m68k_run_objdump.cmake
# The sweep image disassembled at the cartridge's 68K address, as the decoder sees it.
execute_process(
    COMMAND ${OBJDUMP} -D -b binary -m m68k:68000 --adjust-vma=0x880000 ${IMAGE}
    OUTPUT_FILE ${LISTING}.tmp
    RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
    message(FATAL_ERROR "objdump failed: ${_result}")
endif()
file(RENAME ${LISTING}.tmp ${LISTING})
