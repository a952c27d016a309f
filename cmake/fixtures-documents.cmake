# Document fixtures of the service tests: office documents, markup and text files, broken files
# and zip bombs, written by tests/fixtures/make_documents.py into ${MF_FIXTURE_DIR}/documents.
set(MF_DOCUMENT_FIXTURES "${MF_FIXTURE_DIR}/documents")
add_custom_command(
  OUTPUT "${MF_DOCUMENT_FIXTURES}/stamp"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tests/fixtures/make_documents.py" "${MF_DOCUMENT_FIXTURES}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/make_documents.py"
  COMMENT "Writing document fixtures"
  VERBATIM)
add_custom_target(fixtures_documents DEPENDS "${MF_DOCUMENT_FIXTURES}/stamp")
add_dependencies(fixtures fixtures_documents)
