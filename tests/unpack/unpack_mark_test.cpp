// The unpack mark: what it says of the folder and the files it names, also
// when another program wrote it (the install folder is anyone's to write).
#include <fstream>

#include <gtest/gtest.h>

#include "unpack/unpack_mark.h"
#include "support/temp_dir.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> named(const fs::path& install_dir) {
    std::vector<std::string> names;
    for (const fs::path& file : files_named_by_unpack_mark(install_dir)) names.push_back(file.generic_string());
    return names;
}

void write_mark(const fs::path& install_dir, const std::string& text) {
    fs::create_directories(cache_dir_path(install_dir));
    std::ofstream(unpack_mark_path(install_dir), std::ios::binary) << text;
}

// A second unpack under the mark keeps the first one's names: both are the
// launcher's to clear. A name that differs only by letter case is one file
// on Windows, written once.
TEST(UnpackMark, NamesTheFilesOfEveryUnpackBegunUnderIt) {
    TempDir dir;
    fs::create_directories(cache_dir_path(dir.path()));
    ASSERT_TRUE(mark_unpack_started(dir.path(), std::vector<fs::path>{"data/a.pak", "system/l2.exe"}));
    ASSERT_TRUE(mark_unpack_started(dir.path(), std::vector<fs::path>{"DATA/A.PAK", "data/b.pak"}));
    ASSERT_TRUE(mark_unpack_started(dir.path()));
    EXPECT_TRUE(unpack_incomplete(dir.path()));
    EXPECT_EQ(named(dir.path()), (std::vector<std::string>{"data/a.pak", "system/l2.exe", "data/b.pak"}));
    ASSERT_TRUE(mark_unpack_finished(dir.path()));
    EXPECT_FALSE(unpack_incomplete(dir.path()));
    EXPECT_TRUE(named(dir.path()).empty());
}

// Names that lead outside the folder or that Windows cannot hold are none of
// the client's: they are never handed on to be removed.
TEST(UnpackMark, AWrittenMarkNamesOnlyPlacesInsideTheFolder) {
    TempDir dir;
    write_mark(dir.path(),
               "an unpack began here and has not finished\n"
               "data/kept.pak\n"
               "../outside.txt\n"
               "data/../../outside.txt\n"
               "/etc/passwd\n"
               "C:/Windows/win.ini\n"
               "data\\\\..\\\\..\\\\outside.txt\n"
               "\n"
               ".\n"
               "con.txt\n"
               "maps/a:stream\n"
               "sounds/ok.ogg");
    EXPECT_TRUE(unpack_incomplete(dir.path()));
    EXPECT_EQ(named(dir.path()), (std::vector<std::string>{"data/kept.pak", "sounds/ok.ogg"}));
}

// A mark of an older launcher says nothing but its first line; a mark larger
// than any the launcher writes is still a mark, and is not read.
TEST(UnpackMark, AMarkWithoutNamesOrTooLargeStillMarks) {
    TempDir dir;
    write_mark(dir.path(), "an unpack began here and has not finished\n");
    EXPECT_TRUE(unpack_incomplete(dir.path()));
    EXPECT_TRUE(named(dir.path()).empty());

    fs::resize_file(unpack_mark_path(dir.path()), MAX_UNPACK_MARK_BYTES + 1);
    EXPECT_TRUE(unpack_incomplete(dir.path()));
    EXPECT_TRUE(named(dir.path()).empty());
    // A new unpack writes a mark of its own names over it.
    ASSERT_TRUE(mark_unpack_started(dir.path(), std::vector<fs::path>{"data/a.pak"}));
    EXPECT_EQ(named(dir.path()), std::vector<std::string>{"data/a.pak"});
}

}  // namespace

}  // namespace launcher
