# The sound model's reference rounds as the model does: no fused multiply-adds beyond those written out.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/machine/native_audio_reference_test.cpp
    PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
