# Tiny stand-ins for the image caption model, written by tests/fixtures/make_vision_models.py under
# ${MF_FIXTURE_DIR}/models/vision (the script's header says what each folder holds).
set(MF_VISION_SCRIPT "${CMAKE_SOURCE_DIR}/tests/fixtures/make_vision_models.py")
set(MF_VISION_FIXTURES
  "${MF_FIXTURE_DIR}/models/vision/florence-tiny/onnx/decoder_model_merged_int8.onnx"
  "${MF_FIXTURE_DIR}/models/vision/florence-tiny/tokenizer.json"
  "${MF_FIXTURE_DIR}/models/vision/florence-tiny/preprocessor_config.json"
  "${MF_FIXTURE_DIR}/models/vision/florence-tiny-flat/decoder_model_merged_int8.onnx"
  "${MF_FIXTURE_DIR}/models/vision/florence-tiny-endless/onnx/decoder_model_merged_int8.onnx"
  "${MF_FIXTURE_DIR}/models/vision/florence-tiny-no-decoder/tokenizer.json")
add_custom_command(
  OUTPUT ${MF_VISION_FIXTURES}
  COMMAND /usr/bin/python3 "${MF_VISION_SCRIPT}" "${MF_FIXTURE_DIR}"
  DEPENDS "${MF_VISION_SCRIPT}" "${CMAKE_SOURCE_DIR}/tests/fixtures/make_models.py"
  COMMENT "Generating the tiny image caption models"
  VERBATIM)
add_custom_target(fixtures_vision DEPENDS ${MF_VISION_FIXTURES})
add_dependencies(fixtures fixtures_vision)

# Image samples of the image tests (ImageMagick's convert and crafted files).
set(MF_IMAGES_SCRIPT "${CMAKE_SOURCE_DIR}/tests/fixtures/make_images.py")
set(MF_IMAGE_FIXTURES "${MF_FIXTURE_DIR}/images/red.jpg" "${MF_FIXTURE_DIR}/images/huge.png")
add_custom_command(
  OUTPUT ${MF_IMAGE_FIXTURES}
  COMMAND /usr/bin/python3 "${MF_IMAGES_SCRIPT}" "${MF_FIXTURE_DIR}"
  DEPENDS "${MF_IMAGES_SCRIPT}"
  COMMENT "Generating the image samples"
  VERBATIM)
add_custom_target(fixtures_images DEPENDS ${MF_IMAGE_FIXTURES})
add_dependencies(fixtures fixtures_images)

# The Florence-2-base-shaped graph set of the captioning benchmark (~350 MB, random weights), only on demand
# (make bench builds it):
#   cmake --build build --target bench_vision_model
set(MF_BENCH_VISION "${MF_FIXTURE_DIR}/bench/florence-base/onnx/decoder_model_merged_int8.onnx")
add_custom_command(
  OUTPUT "${MF_BENCH_VISION}"
  COMMAND /usr/bin/python3 "${MF_VISION_SCRIPT}" bench "${MF_FIXTURE_DIR}"
  DEPENDS "${MF_VISION_SCRIPT}"
  COMMENT "Generating the Florence-2-base-shaped benchmark graphs (random weights)"
  VERBATIM)
add_custom_target(bench_vision_model DEPENDS "${MF_BENCH_VISION}")
