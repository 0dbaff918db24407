#include "settings/settings_files.h"

#include "settings/xml_doc.h"

#include <climits>
#include <cstdlib>
#include <utility>

namespace velkor::settings {

namespace {

struct Attribute {
    const char* name;
    std::string value;
};

// Loads the file and places the main position on the root (asked for by name
// when one is given; FindNextChild falls back to the root all the same).
bool openRoot(CXmlDoc& doc, const std::string& file, const char* root)
{
    const bool loaded = doc.LoadFile(file);
    doc.RewindMain();
    doc.FindNextElement(root ? root : "");
    return loaded;
}

// A new child of the loaded document's root with the attributes in order, either
// after the root's last child or before its first. False when any step is
// refused (an entry without all its attributes is not to be saved).
bool addTo(CXmlDoc& doc, const char* child, const std::vector<Attribute>& attributes, bool first)
{
    doc.RewindMain();
    doc.FindNextElement();
    if (!doc.EnterElement())
        return false;
    if (!(first ? doc.InsertElementBefore(child) : doc.AppendElement(child)))
        return false;
    for (const auto& a : attributes)
        if (!doc.SetAttribute(a.name, a.value))
            return false;
    doc.LeaveElement();
    return true;
}

// Add: after a successful load, the new child, then save.
bool addChild(const std::string& file, const char* child, const std::vector<Attribute>& attributes, bool first)
{
    CXmlDoc doc;
    return openRoot(doc, file, nullptr) && addTo(doc, child, attributes, first) && doc.SaveFile(file);
}

// Remove one (the first child of the root named `child` whose `key` attribute
// equals `value`, or the first child of that name without a key), then, with
// `attributes`, add one after the root's last child: one load, both changes on
// that document, one save. An interrupted cycle thus leaves the old file or the
// new one, never the file without the entry. The text saved is the one that the
// two cycles of old (remove and save, load again, add and save) leave: the
// second load would read back exactly the text the removal saved, so the
// addition works on the edited document, and where the addition would not have
// been saved (that load fails, an attribute is refused) the removal alone is.
// A failed load never saves: the document would be an older or empty text.
// True when the file was saved with the addition (without attributes: with the
// removal).
bool replaceChild(const std::string& file, const char* child, const char* key, std::string_view value,
                  const std::vector<Attribute>* attributes)
{
    CXmlDoc doc;
    if (!openRoot(doc, file, nullptr))
        return false;
    bool removed = false;
    while (doc.FindNextChild(child)) {
        if (!key || doc.GetChildAttribute(key) == value) {
            removed = doc.RemoveChild();
            break;
        }
    }
    const std::string afterRemoval = removed && attributes ? doc.GetText() : std::string();
    if (attributes && doc.IsStructureValid() && addTo(doc, child, *attributes, false))
        return doc.SaveFile(file);
    if (!removed)
        return false;
    if (attributes)
        doc.SetText(afterRemoval);
    return doc.SaveFile(file) && !attributes;
}

int toInt(const std::string& text)
{
    const long v = std::strtol(text.c_str(), nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

} // namespace

// ---------------------------------------------------------------------------
// Login.xml

std::vector<LoginEntry> readLoginEntries(const std::string& file)
{
    std::vector<LoginEntry> entries;
    CXmlDoc doc;
    openRoot(doc, file, "UserInfo");
    while (doc.FindNextChild("User"))
        entries.push_back({doc.GetChildAttribute("UserID"), doc.GetChildAttribute("UserPwd"),
                           doc.GetChildAttribute("Type"), doc.GetChildAttribute("Wangluo")});
    return entries;
}

std::optional<LoginEntry> findLoginEntry(std::string_view userId, const std::string& file)
{
    CXmlDoc doc;
    openRoot(doc, file, nullptr);
    while (doc.FindNextChild("User")) {
        if (doc.GetChildAttribute("UserID") == userId)
            return LoginEntry{doc.GetChildAttribute("UserID"), doc.GetChildAttribute("UserPwd"),
                              doc.GetChildAttribute("Type"), doc.GetChildAttribute("Wangluo")};
    }
    return std::nullopt;
}

bool removeLoginEntry(std::string_view userId, const std::string& file)
{
    return replaceChild(file, "User", "UserID", userId, nullptr);
}

bool appendLoginEntry(const LoginEntry& entry, const std::string& file)
{
    return addChild(
        file, "User",
        {{"UserID", entry.userId}, {"UserPwd", entry.userPwd}, {"Type", entry.type}, {"Wangluo", entry.wangluo}},
        false);
}

std::string saveTypeFor(bool saveAccount, bool savePassword)
{
    if (savePassword)
        return "2";
    return saveAccount ? "1" : "3";
}

std::string networkCodeFor(std::string_view networkName)
{
    if (networkName == "\xB5\xE7\xD0\xC5\xCD\xF8\xC2\xE7") // 电信网络
        return "1";
    if (networkName == "\xCD\xF8\xCD\xA8\xCD\xF8\xC2\xE7") // 网通网络
        return "2";
    return {};
}

void applySaveType(const LoginEntry& entry, LoginForm& form)
{
    if (entry.type == "1") {
        form.saveAccount = true;
        form.savePassword = false;
        form.password.clear();
    } else if (entry.type == "2") {
        form.password = entry.userPwd;
        form.saveAccount = true;
        form.savePassword = true;
    }
}

void uncheckPasswordIfAccountUnchecked(LoginForm& form)
{
    if (!form.saveAccount)
        form.savePassword = false;
}

void checkAccountIfPasswordChecked(LoginForm& form)
{
    if (form.savePassword)
        form.saveAccount = true;
}

AccountBoxFill readAccountBox(const std::string& file)
{
    AccountBoxFill fill;
    for (const auto& entry : readLoginEntries(file)) {
        fill.items.push_back(entry.userId);
        fill.selected = static_cast<int>(fill.items.size()) - 1;
        applySaveType(entry, fill.form);
    }
    return fill;
}

bool applySelectedAccount(std::string_view selectedText, LoginForm& form, const std::string& file)
{
    const auto entry = findLoginEntry(selectedText, file);
    if (!entry)
        return false;
    applySaveType(*entry, form);
    return true;
}

std::optional<AccountBoxFill> forgetAccount(std::string_view accountText, const std::string& file)
{
    if (accountText.empty())
        return std::nullopt;
    removeLoginEntry(accountText, file);
    return readAccountBox(file);
}

bool rememberLogin(std::string_view account, std::string_view password, bool saveAccount, bool savePassword,
                   std::string_view networkName, const std::string& file)
{
    const std::string type = saveTypeFor(saveAccount, savePassword);
    if (type == "3") {
        replaceChild(file, "User", "UserID", account, nullptr); // forgotten
        return false;
    }
    const std::vector<Attribute> entry{{"UserID", std::string(account)},
                                       {"UserPwd", type == "2" ? std::string(password) : std::string()},
                                       {"Type", type},
                                       {"Wangluo", networkCodeFor(networkName)}};
    return replaceChild(file, "User", "UserID", account, &entry);
}

// ---------------------------------------------------------------------------
// Audio.xml

AudioDevices readStoredAudioDevices(const std::string& file)
{
    AudioDevices devices;
    CXmlDoc doc;
    openRoot(doc, file, "Audio");
    while (doc.FindNextChild("Dirver")) {
        devices.playback = doc.GetChildAttribute("playdev");
        devices.recording = doc.GetChildAttribute("recodev");
    }
    return devices;
}

AudioDevices readAudioDevices(const std::function<std::string()>& firstOutputName,
                              const std::function<std::string()>& firstInputName, const std::string& file)
{
    AudioDevices devices = readStoredAudioDevices(file);
    if (devices.playback == "*")
        devices.playback = firstOutputName ? firstOutputName() : std::string();
    if (devices.recording == "*")
        devices.recording = firstInputName ? firstInputName() : std::string();
    return devices;
}

bool storeAudioDevices(std::string_view playback, std::string_view recording, const std::string& file)
{
    if (playback.empty() || recording.empty())
        return false;
    const std::vector<Attribute> entry{{"playdev", std::string(playback)}, {"recodev", std::string(recording)}};
    return replaceChild(file, "Dirver", nullptr, {}, &entry);
}

// ---------------------------------------------------------------------------
// Call.xml

VoiceFlags readVoiceFlags(const std::string& file)
{
    VoiceFlags flags;
    CXmlDoc doc;
    openRoot(doc, file, nullptr);
    while (doc.FindNextChild("audio")) {
        flags.echoCancellation = toInt(doc.GetChildAttribute("a11"));
        flags.noiseReduction = toInt(doc.GetChildAttribute("a22"));
        flags.automaticGain = toInt(doc.GetChildAttribute("a33"));
    }
    return flags;
}

bool storeVoiceFlags(const VoiceFlags& flags, const std::string& file)
{
    const std::vector<Attribute> entry{{"a11", std::to_string(flags.echoCancellation)},
                                       {"a22", std::to_string(flags.noiseReduction)},
                                       {"a33", std::to_string(flags.automaticGain)}};
    return replaceChild(file, "audio", nullptr, {}, &entry);
}

std::vector<HistoryItem> readHistory(std::string_view accountId, const std::string& file)
{
    std::vector<HistoryItem> items;
    CXmlDoc doc;
    openRoot(doc, file, nullptr);
    while (items.size() < static_cast<std::size_t>(kHistoryLimit) && doc.FindNextChild("Call")) {
        if (doc.GetChildAttribute("userr") != accountId)
            continue;
        items.push_back({doc.GetChildAttribute("dallnum"), doc.GetChildAttribute("lx") == "0" ? 1 : 2});
    }
    return items;
}

bool addHistoryEntry(std::string_view number, std::string_view accountId, const std::string& file)
{
    return addChild(file, "Call", {{"dallnum", std::string(number)}, {"userr", std::string(accountId)}, {"lx", "a"}},
                    true);
}

bool clearHistory(const std::string& file)
{
    CXmlDoc doc;
    if (!openRoot(doc, file, nullptr))
        return false;
    // All at once: one pass however long the history is.
    return doc.RemoveChildren("Call") > 0 && doc.SaveFile(file);
}

} // namespace velkor::settings
