# Building with clang (the tests build the layers once more with it,
# tests/clang_layers.sh): its thread-safety analysis checks the locking that
# base/thread_annotations.h describes, and every report fails the build.
include_guard(GLOBAL)
include(CheckCXXSourceCompiles)

add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety> $<$<COMPILE_LANGUAGE:CXX>:-Werror=thread-safety>)

# libstdc++ 12 declares std::expected only where __cpp_concepts is 202002,
# C++20's concepts including conditionally trivial special members, which
# expected<T, Error> needs for its destructor. Clang 16 has those members but
# still says 201907; clang 14 lacks them (its expected<T, Error> has a deleted
# destructor), and no macro helps there. So: std::expected as the compiler
# comes, else with the macro raised, else a clear refusal.
set(_expected_check [=[
#include <expected>
#include <string>
int main() {
    std::expected<int, std::string> value{1};
    std::expected<void, std::string> failed{std::unexpect, "no"};
    return *value + (failed ? 1 : 0);
}
]=])
check_cxx_source_compiles("${_expected_check}" LAUNCHER_CLANG_EXPECTED)
if(NOT LAUNCHER_CLANG_EXPECTED)
    set(CMAKE_REQUIRED_FLAGS "-U__cpp_concepts -D__cpp_concepts=202002L")
    check_cxx_source_compiles("${_expected_check}" LAUNCHER_CLANG_EXPECTED_RAISED)
    unset(CMAKE_REQUIRED_FLAGS)
    if(NOT LAUNCHER_CLANG_EXPECTED_RAISED)
        message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile libstdc++'s std::expected: "
                            "clang 16 or newer is needed (Debian's clang-16)")
    endif()
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()
