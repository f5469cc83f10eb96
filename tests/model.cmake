# The tests' model of a conversion and the portable steps without SSE2, for the unit tests
# and the fuzz targets alike. The model links nothing of the program's.
if(NOT TARGET vandrel_model)
  add_library(vandrel_model STATIC ${PROJECT_SOURCE_DIR}/tests/reference_model.cpp)
  target_include_directories(vandrel_model PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(vandrel_model PRIVATE
    VANDREL_MODEL_UNITS="${PROJECT_SOURCE_DIR}/tests/data/windows-1251-units.txt")

  # The plain C++ of the portable level, which an x86 processor without SSE2 runs, built
  # beside the SSE2 form so that every host's tests take it.
  add_library(vandrel_scalar_steps STATIC ${PROJECT_SOURCE_DIR}/steps/steps_portable.cpp)
  target_include_directories(vandrel_scalar_steps PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(vandrel_scalar_steps PRIVATE VANDREL_SCALAR_STEPS)
endif()
