// Main of the window and program tests: the program's own application object
// (it discards stray exceptions) on the offscreen platform.
#include <gtest/gtest.h>

#include "app/Application.h"

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
