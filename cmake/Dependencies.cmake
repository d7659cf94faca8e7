# Every system library the project uses, found once as imported targets.
# scripts/setup installs them.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)

# OpenFst and its script layer (the operations instantiated once for the standard arc type).
find_library(FST_LIBRARY NAMES fst REQUIRED)
find_library(FST_SCRIPT_LIBRARY NAMES fstscript REQUIRED)
find_path(FST_INCLUDE_DIR fst/fst.h REQUIRED)
add_library(fst::fst INTERFACE IMPORTED)
target_link_libraries(fst::fst INTERFACE ${FST_SCRIPT_LIBRARY} ${FST_LIBRARY} ${CMAKE_DL_LIBS})
target_include_directories(fst::fst INTERFACE ${FST_INCLUDE_DIR})

# OpenBLAS, linked by name: libblas.so is an alternative that may point at the reference library. Its
# pkg-config file names the folders of the build installed (Debian's pthread build keeps cblas.h in an
# openblas-pthread folder of its own).
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
add_library(cblas::cblas INTERFACE IMPORTED)
target_link_libraries(cblas::cblas INTERFACE PkgConfig::OPENBLAS)

if(VOCALITH_TESTS)
  find_package(GTest REQUIRED)
  # OpenFst's command-line tools: a black-box peer of the transducer engine's tests.
  find_program(FSTCOMPOSE_PROGRAM fstcompose REQUIRED)
endif()
if(VOCALITH_TESTS OR VOCALITH_BENCH)
  # The tests' shared support (loopback servers among it), which the benchmarks link too.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(VOCALITH_BENCH)
  find_package(benchmark REQUIRED)
endif()
if(VOCALITH_BENCH)
  # Comparison peer only (scripts/bench installs it); the product never links it.
  pkg_check_modules(SPEEXDSP IMPORTED_TARGET speexdsp)
  pkg_check_modules(FFTW3F IMPORTED_TARGET fftw3f)
endif()
