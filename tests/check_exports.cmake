message(STATUS "exports check")
