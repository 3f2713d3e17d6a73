# What a 20,000-entry audit PDF export leaves the process holding once it ends.
tr_bench(NAME bench-auditpdf SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/auditpdf_bench.cpp DEPS tr-auditpdf)
