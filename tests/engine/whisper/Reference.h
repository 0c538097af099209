#pragma once
// The reference Whisper runtimes (faster-whisper and whisper.cpp in a virtual environment made
// by tools/whisper/setup_reference_venv.sh), run through tools/whisper/reference.py.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/whisper/RealModel.h"

namespace quillmere::test::whisper {

inline std::string referenceScript()
{
    return std::string(QUILLMERE_SOURCE_DIR) + "/tools/whisper/reference.py";
}

// The python of the reference environment: QUILLMERE_WHISPER_REF_PYTHON, else the one in
// QUILLMERE_WHISPER_REF_VENV, else build/venvs/whisper-ref. Empty (and why set) when it is
// missing or lacks the runtimes.
inline std::string referencePython(std::string &why)
{
    const char *python = std::getenv("QUILLMERE_WHISPER_REF_PYTHON");
    const char *venv = std::getenv("QUILLMERE_WHISPER_REF_VENV");
    const std::string py = python && *python ? python
                           : venv && *venv   ? std::string(venv) + "/bin/python"
                                             : std::string(QUILLMERE_BINARY_DIR) + "/venvs/whisper-ref/bin/python";
    if (!fs::exists(py)) {
        why = "no reference runtimes at " + py +
              " (tools/whisper/setup_reference_venv.sh installs faster-whisper and pywhispercpp there; "
              "QUILLMERE_WHISPER_REF_PYTHON names another python)";
        return {};
    }
    if (std::system((quote(py) + " -c 'import faster_whisper, pywhispercpp' >/dev/null 2>&1").c_str()) != 0) {
        why = py + " cannot import faster_whisper and pywhispercpp (the wheels could not be installed)";
        return {};
    }
    return py;
}

// The folder faster-whisper loads the test models' Whisper base from (joined once).
inline std::string ct2Folder(const std::string &py)
{
    std::string why;
    FILE *p = ::popen((quote(py) + " " + quote(referenceScript()) + " ct2-folder " + quote(modelsRoot(why).string())).c_str(),
                      "r");
    char buf[1024] = {};
    const bool ok = p && std::fgets(buf, sizeof buf, p);
    if (p)
        ::pclose(p);
    std::string s = ok ? buf : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Runs reference.py with the arguments over the WAVs; its JSON lines by audio path.
inline std::map<std::string, nlohmann::json> runReference(const std::string &py, const std::string &args,
                                                          const std::vector<std::string> &wavs, int threads)
{
    std::string cmd = quote(py) + " " + quote(referenceScript()) + " " + args + " --threads " + std::to_string(threads);
    for (const std::string &w : wavs)
        cmd += " " + quote(w);
    const std::string log = (speechDir() / "reference.log").string();
    cmd += " 2>" + quote(log);
    std::map<std::string, nlohmann::json> out;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p)
        return out;
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) {
        line += buf;
        if (line.empty() || line.back() != '\n')
            continue;
        if (line[0] == '{') {
            auto j = nlohmann::json::parse(line);
            const std::string audio = j.at("audio").get<std::string>();
            out[audio] = std::move(j);
        }
        line.clear();
    }
    if (::pclose(p) != 0) {
        std::ifstream f(log);
        std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ADD_FAILURE() << "the reference run failed: " << cmd << "\n"
                      << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
    }
    return out;
}

} // namespace quillmere::test::whisper
