#include "models/UpdateVersionModel.h"

#include "models/JsonReader.h"
#include "models/JsonWriter.h"
#include "models/ServiceRecordBounds.h"

UpdateVersionModel UpdateVersionModel::fromJson(const nlohmann::ordered_json &json) {
    const JsonReader in(json, "UpdateVersionModel", ServiceRecordBounds::kFieldChars);
    UpdateVersionModel version;
    version.id = in.number("id");
    version.appname = in.text("appname");
    version.appversion = in.text("appversion");
    version.appdownload = in.text("appdownload");
    version.appmsg = in.shownText("appmsg");
    version.appdown = in.text("appdown");
    version.versionupdate = in.number("versionupdate");
    return version;
}

nlohmann::ordered_json UpdateVersionModel::toJson() const {
    JsonWriter out;
    out.put("id", id);
    out.put("appname", appname);
    out.put("appversion", appversion);
    out.put("appdownload", appdownload);
    out.put("appmsg", appmsg);
    out.put("appdown", appdown);
    out.put("versionupdate", versionupdate);
    return out.take();
}
