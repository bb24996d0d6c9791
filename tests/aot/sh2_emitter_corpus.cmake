# The disassembly of the SH-2 emitter corpus, made by the reference disassembler; the emitter test
# checks that each row of its table names the instruction the corpus really holds.
find_program(TOLMO_SH_OBJDUMP sh-elf-objdump REQUIRED)
set(_corpus_bin ${TOLMO_FIXTURE_OUT}/sh2/emitter_corpus.bin)
set(_corpus_lst ${TOLMO_FIXTURE_OUT}/sh2/emitter_corpus.lst)
add_custom_command(OUTPUT ${_corpus_lst}
    COMMAND sh -c "\"$0\" -D -b binary -m sh2 -EB \"$1\" > \"$2\"" ${TOLMO_SH_OBJDUMP} ${_corpus_bin} ${_corpus_lst}
    DEPENDS ${_corpus_bin}
    COMMENT "Disassembling the SH-2 emitter corpus"
    VERBATIM)
add_custom_target(sh2_emitter_corpus_listing ALL DEPENDS ${_corpus_lst})
add_dependencies(sh2_emitter_corpus_listing fixture_sh2_standalone)
if(TARGET tolmo-tests-aot)
    add_dependencies(tolmo-tests-aot sh2_emitter_corpus_listing)
endif()

