// Conferences: a local conference with us in it, legs invited into it, and
// the order in which released conferences end and are freed.

#include "telephony/engine/instance.h"

#include "telephony/engine/sip_uri.h"
#include "telephony/engine/udp_port.h"

#include <linphone/api/c-conference.h>

#include <algorithm>

namespace velkor::tel::engine {

// A local conference with us in it; its state changes reach onConferenceState.
LinphoneConference* Instance::newConference()
{
    LinphoneConferenceParams* params = linphone_core_create_conference_params(core_);
    linphone_conference_params_enable_local_participant(params, TRUE);
    linphone_conference_params_enable_video(params, FALSE);
    LinphoneConference* conf = linphone_core_create_conference_with_params(core_, params);
    linphone_conference_params_unref(params);
    if (!conf)
        return nullptr;
    if (inputMuted_)
        linphone_conference_mute_microphone(conf, TRUE);
    return conf; // the creation reference is ours
}

SIPX_RESULT Instance::createConference(SIPX_CONF* out)
{
    LinphoneConference* conf = newConference();
    if (!conf)
        return SIPX_RESULT_FAILURE;
    ConfRec rec;
    rec.handle = newHandle(shared_from_this());
    rec.conference = conf;
    confs_[rec.handle] = rec;
    *out = rec.handle;
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::holdConference(SIPX_CONF h, bool hold)
{
    ConfRec* rec = findConf(h);
    if (!rec)
        return SIPX_RESULT_INVALID_HANDLE;
    if (hold)
        linphone_conference_leave(rec->conference);
    else
        linphone_conference_enter(rec->conference);
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::addToConference(SIPX_CONF h, SIPX_LINE line, const std::string& address, SIPX_CALL* out)
{
    ConfRec* conf = findConf(h);
    if (!conf)
        return SIPX_RESULT_INVALID_HANDLE;
    if (line != 0 && !findLine(line))
        return SIPX_RESULT_INVALID_HANDLE;
    if (conf->ended) {
        // liblinphone ends a conference when its last call has left; the
        // handle stays valid, so a new call goes into a new conference.
        LinphoneConference* fresh = newConference();
        if (!fresh)
            return SIPX_RESULT_FAILURE;
        ConfRec old = *conf;
        old.handle = 0;
        old.legs.clear();
        retiredConfs_.push_back(std::move(old));
        conf->conference = fresh;
        conf->ended = false;
        conf->legs.clear();
    }
    const auto uri = parsePlainSipUri(address);
    LinphoneAddress* to = uri ? linphone_core_interpret_url(core_, address.c_str()) : nullptr;
    if (!to)
        return SIPX_RESULT_INVALID_ARGS;
    SIPX_CALL handle = 0;
    createCall(line, &handle);
    conf->legs.push_back(handle);
    CallRec* rec = findCall(handle);
    notePeer(*rec, *uri);
    LinphoneCallParams* params = callParams(*rec);
    bctbx_list_t* list = bctbx_list_append(nullptr, to);
    pendingCall_ = rec;
    const int r = linphone_conference_invite_participants(conf->conference, list, params);
    pendingCall_ = nullptr;
    bctbx_list_free(list);
    linphone_address_unref(to);
    linphone_call_params_unref(params);
    *out = handle;
    if (rec->call)
        closeMediaSocketsOnExec(rec->call);
    if (!rec->call) {
        sendCallEnded(*rec, 0);
        return SIPX_RESULT_FAILURE;
    }
    return r == 0 ? SIPX_RESULT_SUCCESS : SIPX_RESULT_FAILURE;
}

SIPX_RESULT Instance::destroyConference(SIPX_CONF h)
{
    auto it = confs_.find(h);
    if (it == confs_.end())
        return SIPX_RESULT_INVALID_HANDLE;
    retire(it);
    endRetiredConferences();
    return SIPX_RESULT_SUCCESS;
}

// The handle goes at once; the conference is freed in endRetiredConferences.
void Instance::retire(std::map<SIPX_CONF, ConfRec>::iterator it)
{
    releaseHandle(it->first);
    retiredConfs_.push_back(std::move(it->second));
    confs_.erase(it);
}

// A released conference is asked to end once the calls added to it are
// released, and our reference goes once it has ended too. Releasing either
// while a call of it is still being released now and then leaves
// liblinphone's conference objects unfreed.
void Instance::endRetiredConferences()
{
    std::erase_if(retiredConfs_, [this](ConfRec& conf) {
        for (SIPX_CALL leg : conf.legs)
            if (const CallRec* rec = findCall(leg); rec && rec->call)
                return false;
        if (!conf.ended && !conf.terminating) {
            conf.terminating = true;
            linphone_conference_terminate(conf.conference); // may end it at once
        }
        if (!conf.ended)
            return false;
        linphone_conference_unref(conf.conference);
        return true;
    });
}

void Instance::onConferenceState(LinphoneCore* core, LinphoneConference* conference, LinphoneConferenceState state)
{
    Instance* self = of(core);
    if (!self)
        return;
    if (state != LinphoneConferenceStateDeleted && state != LinphoneConferenceStateTerminationFailed &&
        state != LinphoneConferenceStateCreationFailed)
        return;
    for (auto& [h, rec] : self->confs_)
        if (rec.conference == conference)
            rec.ended = true;
    for (ConfRec& rec : self->retiredConfs_)
        if (rec.conference == conference)
            rec.ended = true;
}

} // namespace velkor::tel::engine
