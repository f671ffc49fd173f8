// The first errors of a failed build of the effects module, as the message shows them.

#include <gtest/gtest.h>

#include <string>

#include "ModuleRebuild.h"

namespace {

// Each row gives FirstBuildErrors the whole output of a build and compares the message character
// for character, so order, line breaks and the closing count matter too. Five errors, for example,
// come out as three lines and "(and 2 more)".
TEST(FirstBuildErrorsTest, EachErrorWithItsFileAndLineFromTheTopOfTheTree)
{
    // The build folder lies inside the tree, so "../effects/sub/x.cpp" is first taken from
    // /src/tree/build, giving /src/tree/effects/sub/x.cpp, and then shortened to
    // "effects/sub/x.cpp".
    const std::string tree = "/src/tree", build = "/src/tree/build";
    struct Row {
        const char* what;
        std::string output;
        // The lines are joined by a newline with none after the last; empty means that no error
        // with a file and line was found.
        std::string shown;
    };
    // The literal is broken before "foo" because a hex escape takes in every hex digit after it:
    // unbroken, the f would join \x98.
    const Row rows[] = {
        { "an absolute path in the tree, with gcc's UTF-8 quotes",
            "/src/tree/effects/FreeButtons.cpp: In function \xe2\x80\x98void Button3Effect(TImage&, TImage&)\xe2\x80\x99:\n"
            "/src/tree/effects/FreeButtons.cpp:18:5: error: \xe2\x80\x98" "foo\xe2\x80\x99 was not declared in this scope\n"
            "   18 |     foo();\n      |     ^~~\n",
            "effects/FreeButtons.cpp:18:5: error: 'foo' was not declared in this scope" },
        { "a path relative to the build folder, a fatal error without a column",
            "FAILED: effects/CMakeFiles/piaskownica-effects.dir/x.cpp.o\n/usr/bin/c++ -O2 -c ../effects/sub/x.cpp -o x.o\n"
            "../effects/sub/x.cpp:3: fatal error: Missing.h: No such file or directory\ncompilation terminated.\n",
            "effects/sub/x.cpp:3: error: Missing.h: No such file or directory" },
        { "a header outside the tree keeps its path; colours are dropped",
            "\x1b[01m\x1b[K/usr/include/c++/12/vector:10:2:\x1b[m\x1b[K \x1b[01;31m\x1b[Kerror: \x1b[m\x1b[Kbroken\n",
            "/usr/include/c++/12/vector:10:2: error: broken" },
        { "three errors shown, the rest counted",
            "/src/tree/effects/a.cpp:1:1: error: one\n/src/tree/effects/a.cpp:2:1: error: two\n/src/tree/effects/a.cpp:3:1: error: three\n"
            "/src/tree/effects/a.cpp:4:1: error: four\n/src/tree/effects/a.cpp:5:1: error: five\n",
            "effects/a.cpp:1:1: error: one\neffects/a.cpp:2:1: error: two\neffects/a.cpp:3:1: error: three\n(and 2 more)" },
        { "warnings, notes and the linker's summary are no located errors",
            "/src/tree/effects/a.cpp:1:1: warning: unused\n/src/tree/effects/a.cpp:1:1: note: here\ncollect2: error: ld returned 1 exit status\n", "" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(FirstBuildErrors(row.output, tree, build), row.shown);
    }
}

} // namespace
