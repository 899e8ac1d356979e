// Writes each row of the HTTP answer table, by its name, into the folder
// given: the fuzz target's seed corpus.

#include "answer_table.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const AnswerCase& row : answer_table()) {
        std::ofstream file(folder / row.name, std::ios::binary | std::ios::trunc);
        file.write(row.answer.data(), static_cast<std::streamsize>(row.answer.size()));
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", (folder / row.name).string().c_str());
            return 1;
        }
    }
    return 0;
}
