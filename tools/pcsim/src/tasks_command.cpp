// tasks: the machine's scheduled tasks, every setting as it was registered.
#include "pcsim/cli.h"

#include "plat/com/task_store.h"

namespace pcsim
{
namespace
{

// Strings are put in quotes as they are, without escaping, so an empty one shows as "" and not as
// nothing. Numbers, null and arrays fall through to their JSON text.
std::string shown(const nlohmann::json &value)
{
    if (value.is_boolean())
        return value.get<bool>() ? "yes" : "no";
    if (value.is_string())
        return "\"" + value.get<std::string>() + "\"";
    return value.dump();
}

// Works on its own copy of the key: "logon_type" comes back as "logon type" and the stored task
// keeps its underscore.
std::string spoken(std::string name)
{
    for (char &c : name)
        if (c == '_')
            c = ' ';
    return name;
}

// Each member on its own line; objects indented below their name.
void show(std::ostream &out, const nlohmann::json &object, const std::string &indent)
{
    for (const auto &[key, value] : object.items())
    {
        // An array is not an object, so it takes the other branch and prints as JSON on one line.
        // That is why the triggers and actions are taken out before the rest is shown.
        if (value.is_object())
        {
            out << indent << spoken(key) << ":\n";
            show(out, value, indent + "  ");
        }
        else
            out << indent << spoken(key) << ": " << shown(value) << "\n";
    }
}

} // namespace

int tasksCommand(Context &context)
{
    if (!context.args.empty())
        return usageError(context, "tasks: unexpected argument '" + context.args.front() + "'");
    nlohmann::json list = plat::com::tasks::load(context.machine);
    if (list.empty())
    {
        context.out << "No scheduled tasks.\n";
        return kExitOk;
    }
    for (const nlohmann::json &task : list)
    {
        context.out << "Task \\" << task.value("name", "") << "\n";
        // A copy, because the members with a place of their own are erased from it; what is left
        // prints in one go, settings unknown here included.
        nlohmann::json rest = task;
        rest.erase("name");
        // A task without triggers or actions yields an empty array, and its loop below prints
        // nothing.
        nlohmann::json triggers = rest.value("triggers", nlohmann::json::array());
        nlohmann::json actions = rest.value("actions", nlohmann::json::array());
        rest.erase("triggers");
        rest.erase("actions");
        show(context.out, rest, "  ");
        for (size_t i = 0; i < triggers.size(); ++i)
        {
            context.out << "  trigger " << i + 1 << ":\n";
            show(context.out, triggers[i], "    ");
        }
        for (size_t i = 0; i < actions.size(); ++i)
        {
            context.out << "  action " << i + 1 << ":\n";
            show(context.out, actions[i], "    ");
        }
    }
    return kExitOk;
}

} // namespace pcsim
