// A small reference of how unit code extends the command set: the plug-in command
// "pluginCmdDemo" (reached through "/cmd") runs an asynchronous command through all its stages,
// and the unit UnitCmdDemo answers the unit commands "setValue" and "testCommand" (reached
// through "/u_cmd"). Every step logs a line, so the order of the stages can be followed in the
// server log.
//
// This server runs every stage of an asynchronous command at once on the audio thread, stages
// labelled non-real-time included, so the buffer "testCommand" fills comes from the World's
// real-time pool, never from the system allocator, and its size is capped.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "synth/common/MsgIter.h"
#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/server/FifoMsg.h"
#include "synth/server/Unit.h"

namespace {

InterfaceTable* ft = nullptr;

// The most floats one "testCommand" may ask for (256 KB of the real-time pool).
constexpr int32_t kMaxTestCommandFloats = 65536;

// ---- "pluginCmdDemo" --------------------------------------------------------------------------

struct MyPluginData {
    float a;
    float b;
};

MyPluginData gMyPlugin;

struct MyCmdData {
    MyPluginData* myPlugin;
    float x;
    float y;
    char* name;
};

double D(float value) { return static_cast<double>(value); }

bool cmdStage2(World*, void* inData, void*)
{
    auto* data = static_cast<MyCmdData*>(inData);
    const MyPluginData* plugin = data->myPlugin;
    if (std::strcmp(data->name, "fail") == 0) {
        ft->fPrint("cmdStage2 a %g  b %g  x %g  y %g  failed!\n", D(plugin->a), D(plugin->b), D(data->x), D(data->y));
        return false;
    }
    ft->fPrint("cmdStage2 a %g  b %g  x %g  y %g  name %s\n", D(plugin->a), D(plugin->b), D(data->x), D(data->y),
               data->name);
    return true;
}

bool cmdStage3(World*, void* inData, void*)
{
    auto* data = static_cast<MyCmdData*>(inData);
    const MyPluginData* plugin = data->myPlugin;
    ft->fPrint("cmdStage3 a %g  b %g  x %g  y %g  name %s\n", D(plugin->a), D(plugin->b), D(data->x), D(data->y),
               data->name);
    return true;
}

bool cmdStage4(World*, void* inData, void*)
{
    auto* data = static_cast<MyCmdData*>(inData);
    const MyPluginData* plugin = data->myPlugin;
    ft->fPrint("cmdStage4 a %g  b %g  x %g  y %g  name %s\n", D(plugin->a), D(plugin->b), D(data->x), D(data->y),
               data->name);
    return true;
}

void cmdCleanup(World* world, void* inData)
{
    auto* data = static_cast<MyCmdData*>(inData);
    const MyPluginData* plugin = data->myPlugin;
    ft->fPrint("cmdCleanup a %g  b %g  x %g  y %g  name %s\n", D(plugin->a), D(plugin->b), D(data->x), D(data->y),
               data->name);
    ft->fRTFree(world, data->name);
    ft->fRTFree(world, data);
}

// Arguments: x, y, name, then an optional completion message.
void cmdDemoFunc(World* world, void* inUserData, al_msg_iter* args, void* replyAddress)
{
    ft->fPrint("->cmdDemoFunc %p\n", inUserData);
    auto* data = static_cast<MyCmdData*>(ft->fRTAlloc(world, sizeof(MyCmdData)));
    if (!data) {
        ft->fPrint("cmdDemoFunc: memory allocation failed!\n");
        return;
    }
    data->myPlugin = static_cast<MyPluginData*>(inUserData);
    data->x = args->getf();
    data->y = args->getf();
    const char* name = args->gets();
    if (!name)
        name = "";
    const size_t nameSize = std::strlen(name) + 1;
    data->name = static_cast<char*>(ft->fRTAlloc(world, nameSize));
    if (!data->name) {
        ft->fPrint("cmdDemoFunc: memory allocation failed!\n");
        ft->fRTFree(world, data);
        return;
    }
    std::memcpy(data->name, name, nameSize);

    int32_t msgSize = 0;
    const char* msgData = args->getb(&msgSize);
    int32_t err = 0;
    try {
        err = ft->fDoAsynchronousCommandEx(world, replyAddress, "pluginCmdDemo", data, cmdStage2, cmdStage3,
                                           cmdStage4, cmdCleanup, msgSize, const_cast<char*>(msgData));
    } catch (...) {
        // Nothing ran: the record is still ours.
        ft->fRTFree(world, data->name);
        ft->fRTFree(world, data);
        throw;
    }
    if (err) {
        ft->fRTFree(world, data->name);
        ft->fRTFree(world, data);
    }
    ft->fPrint("<-cmdDemoFunc\n");
}

// ---- UnitCmdDemo ------------------------------------------------------------------------------

struct UnitCmdDemo : Unit {
    float value;
    float* data;
    int64_t size;
};

struct UnitCmdData {
    World* world;
    float* data;
    int64_t size;
    float value;
};

void UnitCmdDemo_next(Unit* u, int n)
{
    const float value = static_cast<UnitCmdDemo*>(u)->value;
    float* out = u->mOutBuf[0];
    for (int i = 0; i < n; ++i)
        out[i] = value;
}

void UnitCmdDemo_setValue(Unit* u, al_msg_iter* args)
{
    auto* unit = static_cast<UnitCmdDemo*>(u);
    unit->value = args->getf();
    ft->fPrint("UnitCmdTest: set value to %f\n", D(unit->value));
}

bool UnitCmdDemo_stage2(Unit*, void* inData, void*)
{
    auto* data = static_cast<UnitCmdData*>(inData);
    if (data->value < 0.f || std::isnan(data->value)) {
        ft->fPrint("UnitCmdDemo: 'testCommand' failed with %f\n", D(data->value));
        return false;
    }
    ft->fPrint("UnitCmdDemo_stage2 (NRT): allocate %d floats\n", static_cast<int>(data->size));
    data->data = static_cast<float*>(ft->fRTAlloc(data->world, sizeof(float) * static_cast<size_t>(data->size)));
    if (!data->data)
        return false;
    for (int64_t i = 0; i < data->size; ++i)
        data->data[i] = data->value;
    return true;
}

bool UnitCmdDemo_stage3(Unit* u, void* inData, void*)
{
    auto* data = static_cast<UnitCmdData*>(inData);
    if (!u) {
        ft->fPrint("WARNING: UnitCmdDemo has been freed while 'testCommand' was still running.\n");
        return true;
    }
    ft->fPrint("UnitCmdDemo_stage3 (RT): swap data\n");
    auto* unit = static_cast<UnitCmdDemo*>(u);
    float* old = unit->data;
    unit->data = data->data;
    unit->size = data->size;
    data->data = old;
    return true;
}

bool UnitCmdDemo_stage4(Unit*, void* inData, void*)
{
    auto* data = static_cast<UnitCmdData*>(inData);
    ft->fPrint("UnitCmdDemo_stage4 (NRT): free data\n");
    ft->fRTFree(data->world, data->data);
    data->data = nullptr;
    return true;
}

// Also returns a buffer that a command ended before its last stage still holds.
void UnitCmdDemo_cleanup(World* world, void* inData)
{
    ft->fRTFree(world, static_cast<UnitCmdData*>(inData)->data);
    ft->fRTFree(world, inData);
}

// Arguments: size, value, then an optional completion message.
void UnitCmdDemo_testCommand(Unit* u, al_msg_iter* args, void* replyAddress)
{
    const int32_t size = args->geti();
    if (size <= 0 || size > kMaxTestCommandFloats) {
        ft->fPrint("UnitCmdDemo: bad size %d for 'testCommand'\n", size);
        return;
    }
    const float value = args->getf();
    int32_t msgSize = 0;
    const char* msgData = args->getb(&msgSize);
    auto* data = static_cast<UnitCmdData*>(ft->fRTAlloc(u->mWorld, sizeof(UnitCmdData)));
    if (!data)
        return;
    data->world = u->mWorld;
    data->data = nullptr;
    data->size = size;
    data->value = value;
    int32_t err = 0;
    try {
        err = ft->fDoAsyncUnitCommand(u, replyAddress, "testCommand", data, UnitCmdDemo_stage2, UnitCmdDemo_stage3,
                                      UnitCmdDemo_stage4, UnitCmdDemo_cleanup, msgSize, const_cast<char*>(msgData));
    } catch (...) {
        ft->fRTFree(u->mWorld, data);
        throw;
    }
    if (err)
        ft->fRTFree(u->mWorld, data);
}

// What would run on the non-real-time side; the World has none, so the destructor runs it itself.
void UnitCmdDemo_freeData(FifoMsg* msg)
{
    ft->fPrint("UnitCmdDemo: free data on NRT thread.\n");
    ft->fRTFree(msg->mWorld, msg->mData);
}

void UnitCmdDemo_Dtor(Unit* u)
{
    auto* unit = static_cast<UnitCmdDemo*>(u);
    if (!unit->data)
        return;
    FifoMsg msg{UnitCmdDemo_freeData, nullptr, unit->data, u->mWorld};
    if (!ft->fSendMsgFromRT(u->mWorld, msg))
        UnitCmdDemo_freeData(&msg);
    unit->data = nullptr;
}

void UnitCmdDemo_Ctor(Unit* u)
{
    auto* unit = static_cast<UnitCmdDemo*>(u);
    unit->value = 0.f;
    unit->data = nullptr;
    unit->size = 0;
    u->mCalcFunc = UnitCmdDemo_next;
    u->mOutBuf[0][0] = 0.f;
}

}  // namespace

void DemoUGens_Load(InterfaceTable* table)
{
    ft = table;
    gMyPlugin.a = 1.2f;
    gMyPlugin.b = 3.4f;
    ft->fDefinePlugInCmd("pluginCmdDemo", cmdDemoFunc, &gMyPlugin);
    DefineUnit(ft, "UnitCmdDemo", sizeof(UnitCmdDemo), UnitCmdDemo_Ctor, UnitCmdDemo_Dtor, {0, 1});
    ft->fDefineUnitCmd("UnitCmdDemo", "setValue", UnitCmdDemo_setValue);
    ft->fDefineUnitCmdEx("UnitCmdDemo", "testCommand", UnitCmdDemo_testCommand);
}
