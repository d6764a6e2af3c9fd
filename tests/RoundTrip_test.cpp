#include <gtest/gtest.h>

#include "Common.h"
#include "FakeFileSystem.h"
#include "TestUtil.h"
