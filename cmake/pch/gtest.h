// GoogleTest and GoogleMock, which every test program includes.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>
