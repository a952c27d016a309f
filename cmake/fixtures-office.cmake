# Presentation and spreadsheet fixtures of the service tests (tests/fixtures/make_office.py into
# ${MF_FIXTURE_DIR}/office) and the benchmark inputs (a 50,000-row XLSX and a 300-slide PPTX
# into ${MF_FIXTURE_DIR}/office-bench).
set(MF_OFFICE_FIXTURES "${MF_FIXTURE_DIR}/office")
add_custom_command(
  OUTPUT "${MF_OFFICE_FIXTURES}/stamp"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tests/fixtures/make_office.py" "${MF_OFFICE_FIXTURES}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/make_office.py"
  COMMENT "Writing presentation and spreadsheet fixtures"
  VERBATIM)
add_custom_target(fixtures_office DEPENDS "${MF_OFFICE_FIXTURES}/stamp")
add_dependencies(fixtures fixtures_office)

set(MF_OFFICE_BENCH_FIXTURES "${MF_FIXTURE_DIR}/office-bench")
add_custom_command(
  OUTPUT "${MF_OFFICE_BENCH_FIXTURES}/stamp"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tests/fixtures/make_office.py" --bench "${MF_OFFICE_BENCH_FIXTURES}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/make_office.py"
  COMMENT "Writing presentation and spreadsheet benchmark inputs"
  VERBATIM)
add_custom_target(fixtures_office_bench DEPENDS "${MF_OFFICE_BENCH_FIXTURES}/stamp")
add_dependencies(fixtures fixtures_office_bench)
