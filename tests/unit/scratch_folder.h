// A fresh, empty folder of its own for a test, below the system's temporary
// folder, so that test binaries running side by side never share one.
#pragma once

#include <filesystem>
#include <random>
#include <string>

inline std::filesystem::path makeScratchFolder(const std::string& stem) {
    std::random_device random;
    for (;;) {
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(random()));
        if (std::filesystem::create_directory(folder)) {
            return folder;
        }
    }
}
