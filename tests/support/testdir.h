// The fixture of the tests that work in a folder of their own: a fresh,
// empty folder made for each test and removed after it. Each test fixture
// names its files in it (card image, stats, trace) with path().
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtool.h"

class TestDir : public ::testing::Test {
  protected:
    TestDir() : dir(make_temp_dir()) {}
    // After the fixture's own TearDown, which may still read the folder.
    ~TestDir() override { remove_tree(dir); }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    const std::string dir;
};
