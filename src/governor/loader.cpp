// The list of attached rate governors and the loader of plug-in modules.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/config.h"
#include "governor/governor.h"
#include "log/log.h"

static void checkRoom(const SenderConfig* config) {
    if (config->governorCount == GOVERNOR_LIMIT) {
        fprintf(stderr, "Too many rate governors\n");
        exit(1);
    }
}

static void* append(SenderConfig* config, const RateGovernor* table) {
    int i = config->governorCount;
    config->governorOps[i] = table;
    config->governorInstances[i] = table->create();
    config->governorCount = i + 1;
    return config->governorInstances[i];
}

void* attachGovernor(SenderConfig* config, const RateGovernor* table) {
    checkRoom(config);
    return append(config, table);
}

static char* copyRange(const char* start, size_t length) {
    char* copy = strndup(start, length);
    if (!copy)
        exitWithMessage(1, "Out of memory error");
    return copy;
}

// Every key and value handed to a module. A module may keep them for as long as it is loaded,
// which is the whole process, so they are never freed; listing them here keeps them reachable
// instead of lost when a module only reads them during the call.
static char** handedTexts;
static size_t handedCount;
static size_t handedCapacity;

static char* handOver(const char* start, size_t length) {
    if (handedCount == handedCapacity) {
        size_t capacity = handedCapacity ? 2 * handedCapacity : 16;
        char** grown = static_cast<char**>(realloc(handedTexts, capacity * sizeof(char*)));
        if (!grown)
            exitWithMessage(1, "Out of memory error");
        handedTexts = grown;
        handedCapacity = capacity;
    }
    char* copy = copyRange(start, length);
    handedTexts[handedCount++] = copy;
    return copy;
}

// Items "key[=value]" separated by commas; an item without '=' passes a null value. The copies
// become the governor's own.
static void applyParameters(const RateGovernor* table, void* instance, const char* text) {
    while (*text) {
        const char* comma = strchr(text, ',');
        const char* itemEnd = comma ? comma : text + strlen(text);
        const char* eq = strchr(text, '=');
        if (eq && eq < itemEnd)
            table->setProperty(instance, handOver(text, size_t(eq - text)),
                               handOver(eq + 1, size_t(itemEnd - eq - 1)));
        else
            table->setProperty(instance, handOver(text, size_t(itemEnd - text)), nullptr);
        if (!comma)
            break;
        text = comma + 1;
    }
}

void loadGovernorModule(SenderConfig* config, const char* spec) {
    const char* colon = strchr(spec, ':');
    char* path = colon ? copyRange(spec, size_t(colon - spec)) : nullptr;
    const char* params = colon ? colon + 1 : nullptr;
    void* module = dlopen(path ? path : spec, RTLD_LAZY | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "Library load error %s\n", dlerror());
        exit(1);
    }
    dlerror();
    void* symbol = dlsym(module, "governor");
    const char* error = dlerror();
    if (error) {
        fprintf(stderr, "Symbol resolve error: %s\n", error);
        exit(1);
    }
    free(path);
    checkRoom(config);
    const RateGovernor* table = static_cast<const RateGovernor*>(symbol);
    void* instance = append(config, table);
    if (table->setProperty && params)
        applyParameters(table, instance, params);
    if (table->finishConfig)
        table->finishConfig(instance);
}

void paceAllGovernors(const SenderConfig* config, int sock, uint32_t address, int length) {
    for (int i = 0; i < config->governorCount; i++)
        config->governorOps[i]->pace(config->governorInstances[i], sock, address, length);
}

void releaseAllGovernors(SenderConfig* config) {
    for (int i = 0; i < config->governorCount; i++)
        if (config->governorOps[i]->release)
            config->governorOps[i]->release(config->governorInstances[i]);
}
