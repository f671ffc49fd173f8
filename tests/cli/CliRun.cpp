/*
 * Spawns a program with its output and error sent to files, then reaps it and reads those files
 * back. The pid joins the two steps, so several runs can overlap if each has its own files.
 */
#include "CliRun.h"

#include <algorithm>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

pid_t StartRun(std::vector<std::string> command, const TRunFiles& files, const std::vector<std::string>& environment)
{
    std::vector<char*> argv;
    // These pointers lead into `command`'s own strings, which must stay unchanged until the spawn.
    for (std::string& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // Ours, less those the caller sets: the loader takes the last LD_PRELOAD it finds.
    std::vector<std::string> variables = environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        // Names are compared with their '=', so "PATH=" does not match "PATHEXT=x".
        const auto set = [&](const std::string& own) { return own.substr(0, own.find('=') + 1) == text.substr(0, text.find('=') + 1); };
        if (std::none_of(environment.begin(), environment.end(), set))
            variables.push_back(text);
    }
    // Collected only once `variables` is complete: growing it could move the strings.
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, files.Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, files.Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // PATH is not searched, and a failed spawn leaves `pid` unspecified.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

TRun WaitRun(pid_t pid, const TRunFiles& files)
{
    TRun run;
    int status = 0;
    // waitpid would take -1 as any child. Death by signal 25 gives 128 + 25 = 153.
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFileText(files.Out);
    run.err = ReadFileText(files.Err);
    return run;
}

TRun RunProgram(std::vector<std::string> command, const TRunFiles& files, const std::vector<std::string>& environment)
{
    return WaitRun(StartRun(std::move(command), files, environment), files);
}
