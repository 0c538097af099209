#pragma once
// The pane each sidebar tab shows: one factory per tab, called whenever the tab is selected,
// so every pane starts from its initial state.
#include "settings/SettingsTab.h"

class QWidget;

namespace quillmere {

class ModelsFeature;
class SettingsFeature;
struct Platform;

// What every pane may use; all three outlive the window.
struct PaneContext {
    SettingsFeature &settings;
    ModelsFeature &models;
    const Platform &platform;
};

// A new pane for the tab, without parent.
QWidget *buildPane(SettingsTab tab, const PaneContext &context);

} // namespace quillmere
