# Model and tokenizer fixtures of the text embedder, written by tests/fixtures/make_models.py:
# tokenizer files under ${MF_FIXTURE_DIR}/tokenizers and tiny embedding model folders under
# ${MF_FIXTURE_DIR}/models/embedding (the script's header says what each holds and how a search test
# uses them). The BERT-base-shaped graph of the benchmark (~350 MB) is only written on demand:
#   cmake --build build --target bench_model
set(MF_MODELS_SCRIPT "${CMAKE_SOURCE_DIR}/tests/fixtures/make_models.py")
set(MF_MODEL_FIXTURES
  "${MF_FIXTURE_DIR}/tokenizers/wordpiece.json"
  "${MF_FIXTURE_DIR}/tokenizers/wordpiece_cased.json"
  "${MF_FIXTURE_DIR}/tokenizers/byte_level_bpe.json"
  "${MF_FIXTURE_DIR}/tokenizers/byte_level_bpe_pairs.json"
  "${MF_FIXTURE_DIR}/tokenizers/byte_level_bpe_prefix.json"
  "${MF_FIXTURE_DIR}/models/embedding/bge-tiny/onnx/model.onnx"
  "${MF_FIXTURE_DIR}/models/embedding/bge-tiny/tokenizer.json"
  "${MF_FIXTURE_DIR}/models/embedding/bge-tiny-bad-input/onnx/model.onnx"
  "${MF_FIXTURE_DIR}/models/embedding/bge-tiny-bad-input/tokenizer.json"
  "${MF_FIXTURE_DIR}/models/embedding/bge-tiny-narrow/onnx/model.onnx"
  "${MF_FIXTURE_DIR}/models/embedding/bge-tiny-narrow/tokenizer.json"
  "${MF_FIXTURE_DIR}/models/embedding/bge-tiny-transformer/onnx/model.onnx"
  "${MF_FIXTURE_DIR}/models/embedding/bge-tiny-transformer/tokenizer.json"
  "${MF_FIXTURE_DIR}/models/embedding/bge-tiny-transformer-fixed/onnx/model.onnx"
  "${MF_FIXTURE_DIR}/models/embedding/bge-tiny-transformer-fixed/tokenizer.json")
add_custom_command(
  OUTPUT ${MF_MODEL_FIXTURES}
  COMMAND /usr/bin/python3 "${MF_MODELS_SCRIPT}" fixtures "${MF_FIXTURE_DIR}"
  DEPENDS "${MF_MODELS_SCRIPT}"
  COMMENT "Generating model and tokenizer fixtures"
  VERBATIM)
add_custom_target(fixtures_models DEPENDS ${MF_MODEL_FIXTURES})
add_dependencies(fixtures fixtures_models)

set(MF_BENCH_MODEL "${MF_FIXTURE_DIR}/bench/bert-base/onnx/model.onnx")
add_custom_command(
  OUTPUT "${MF_BENCH_MODEL}" "${MF_FIXTURE_DIR}/bench/bert-base/tokenizer.json"
  COMMAND /usr/bin/python3 "${MF_MODELS_SCRIPT}" bench "${MF_FIXTURE_DIR}"
  DEPENDS "${MF_MODELS_SCRIPT}"
  COMMENT "Generating the BERT-base-shaped benchmark model (random weights)"
  VERBATIM)
add_custom_target(bench_model DEPENDS "${MF_BENCH_MODEL}")
