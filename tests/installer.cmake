launcher_test(progress_test progress_test.cpp)
