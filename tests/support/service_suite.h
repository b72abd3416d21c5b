// A suite of tests against one running service, made once for the suite
// and gone after it: a private temporary directory for the service's files
// (PrivateTmpDir), a folder of fixtures beside it, the engine and the
// server on loopback. Header-only: for test targets that link the service
// and cpp-httplib.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "engine/quorlen.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/test_server.h"

namespace quorlen::testing {

class ServiceSuite : public ::testing::Test {
 protected:
  // First in a suite's SetUpTestSuite, before any server thread exists:
  // the private TMPDIR and an empty fixtures folder.
  static void make_directories() {
    root_ = std::make_unique<PrivateTmpDir>();
    tmp_ = root_->path();
    fixtures_ = root_->root().file("fixtures");
    std::filesystem::create_directories(fixtures_);
  }
  // Last in SetUpTestSuite: the server on `engine`.
  static void start(std::shared_ptr<Quorlen> engine) {
    engine_ = std::move(engine);
    server_ = std::make_unique<TestServer>(engine_);
  }
  static void TearDownTestSuite() {
    server_.reset();
    engine_.reset();
    root_.reset();
  }

  static std::string fixture(const std::string& name) { return (fixtures_ / name).string(); }
  static std::string bytes_of(const std::string& name) { return read_file_bytes(fixtures_ / name); }

  static inline std::unique_ptr<PrivateTmpDir> root_;
  static inline std::filesystem::path tmp_, fixtures_;  // the private TMPDIR, the fixtures folder
  static inline std::shared_ptr<Quorlen> engine_;
  static inline std::unique_ptr<TestServer> server_;
};

}  // namespace quorlen::testing
