# PDF fixtures for the PDF reader's tests and benchmark, written by tests/fixtures/make_pdfs.py.
set(MF_PDF_FIXTURE_DIR "${MF_FIXTURE_DIR}/pdf")
set(MF_PDF_FIXTURES
  text_3p_239.pdf text_3p_240.pdf text_2p.pdf sparse_1p.pdf scan_1p.pdf color_1p.pdf scan_20p.pdf
  empty_0p.pdf huge_page.pdf damaged.pdf not_a_pdf.pdf encrypted.pdf bench_200p.pdf)
list(TRANSFORM MF_PDF_FIXTURES PREPEND "${MF_PDF_FIXTURE_DIR}/")
add_custom_command(
  OUTPUT ${MF_PDF_FIXTURES}
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tests/fixtures/make_pdfs.py" "${MF_PDF_FIXTURE_DIR}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/make_pdfs.py"
  COMMENT "Writing PDF fixtures"
  VERBATIM)
add_custom_target(fixtures_pdf DEPENDS ${MF_PDF_FIXTURES})
add_dependencies(fixtures fixtures_pdf)
