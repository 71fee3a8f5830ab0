# The portable core: the program's own logic, the same files for every
# target.  Both the hosted build and the DOS build include this list.
#
#   QD_CORE_ROOT   the source tree's top directory (set before including)
#   QD_CORE_SOURCES   the core's .cpp files (set by this file)
file(GLOB QD_CORE_SOURCES CONFIGURE_DEPENDS
  ${QD_CORE_ROOT}/front/*.cpp
  ${QD_CORE_ROOT}/paths/*.cpp
  ${QD_CORE_ROOT}/structure/*.cpp
  ${QD_CORE_ROOT}/maintain/*.cpp)
