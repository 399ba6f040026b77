#pragma once
// RFID::Config: the card-side settings, the "rfid" section of the configuration file.

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace RFID {

// The settings held as one JSON object, as the section is written to the
// file: built-in defaults completed key by key (top level only) by a section.
// Accessors read the object on every call and raise the JSON library's
// type_error for a value of the wrong type (302), or for a nested key read
// under a value that is not an object (305). A nested key that a section left
// out reads as its built-in default. Not locked: one thread at a time.
class Config
{
public:
    // The remote-SAM broker ("samServer").
    struct SAMServer {
        std::string broker;
        std::string username;
        std::string password;
        std::vector<std::string> topics;
    };

    // The key server ("hsm"); templateName holds the key "template".
    struct HSM {
        std::string host;
        std::string user;
        std::string pass;
        std::string path;
        std::string mode;
        std::string cert;
        std::string templateName;
        bool verbose = false;
        bool verifyPeer = true;
        bool verifyHost = true;
        bool useTLS = false;
    };

    // The defaults.
    Config();
    // The defaults, then every top-level key of section replaces the one of
    // that name whole. Throws type_error 312 when section is not an object.
    explicit Config(const nlohmann::json& section);

    // The same merge over the current content; on 312 nothing changes.
    Config& fromJson(const nlohmann::json& section);
    // The settings object as the file stores it.
    const nlohmann::json& toJson() const { return m_json; }

    std::string device() const;
    unsigned int baudrate() const;
    unsigned int tagTypesHF() const;
    unsigned int tagTypesLF() const;
    // "samCheckMsec".
    unsigned int samCheckPeriod() const;
    bool samEnabled() const;
    std::string samKeyStorePath() const;
    std::string firmwarePath() const;
    int initReTries() const;
    std::vector<std::string> ultralightCardTemplates() const;
    // Application id (hex text in the file) to template name; a key that is
    // not hex text reads as id 0.
    std::map<int, std::string> desfireCardTemplates() const;
    SAMServer samServer() const;
    HSM hsm() const;

    // Setters change the stored object only; a path through a value that is
    // neither an object nor null throws type_error 305 and changes nothing.
    void setDevice(const std::string& device);
    void setBaudrate(unsigned int baudrate);
    void setTagTypesHF(unsigned int mask);
    void setTagTypesLF(unsigned int mask);
    void setSamCheckPeriod(unsigned int ms);
    void setSamEnabled(bool enabled);
    void setSamKeyStorePath(const std::string& path);
    void setFirmwarePath(const std::string& path);
    void setInitReTries(int retries);
    // No names store null.
    void setUltralightCardTemplates(const std::vector<std::string>& names);
    // Stores each entry under six upper-case hex digits; other entries stay.
    void setDesfireCardTemplates(const std::map<int, std::string>& templates);
    void setSamServer(const SAMServer& server);

    // The configuration file these settings came from; not part of the
    // section. "varnel.conf" until set.
    const std::string& configPath() const { return m_configPath; }
    void setConfigPath(const std::string& path) { m_configPath = path; }

private:
    static nlohmann::json defaults();
    // The value under parent/key; the default's when the section left it out.
    const nlohmann::json& nested(const char* parent, const char* key) const;

    nlohmann::json m_json;
    std::string m_configPath = "varnel.conf";
};

} // namespace RFID
