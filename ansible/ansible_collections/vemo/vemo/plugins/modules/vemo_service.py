#!/usr/bin/python
# -*- coding: utf-8 -*-
# Manages one vemo service on the managed host through vemoctl.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: vemo_service
short_description: Manage vemo services
version_added: "0.1.0"
description:
  - Installs, configures, starts, stops, restarts, reloads and removes a service of a vemo
    store on the managed host.
  - Drives C(vemoctl) (its C(--json) reports and its commands), which the vemoctl package
    installs together with vemod; nothing else is needed on the managed host, not even
    libvemo, which vemoctl links in.
  - While a vemod manages the store, start, stop, restart, reload and status go through it,
    as they do for vemoctl.
  - Only the settings that are given are compared and changed; a second run with the same
    options reports no change.
  - A configuration change does not restart a running service; notify a handler with
    I(state=restarted) or I(state=reloaded) for that.
options:
  name:
    description: The service's name.
    type: str
    required: true
  state:
    description:
      - C(present) installs the service when it is missing and applies the settings given,
        whether it runs or not.
      - C(started) and C(stopped) do that, then start or stop it when it is not so
        already; a paused service is continued by C(started).
      - C(restarted) always restarts it (or starts it when it is stopped).
      - C(reloaded) sends a running service its reload signal (SIGHUP, or its
        C(AppReloadSignal) parameter), and starts it when it is stopped.
      - C(absent) stops the service when it runs and removes it.
    type: str
    choices: [present, absent, started, stopped, restarted, reloaded]
    default: present
  store:
    description:
      - The store root (vemoctl C(--store)); C(/var/lib/vemo) is the system store that the
        packaged vemod manages (vemoctl C(-S)).
      - Not given, vemoctl's own default, C($VALDORIN_VEMO_MOCK_DIR), or for root the system
        store where C(/var/lib/vemo) exists, else C(/tmp/valdorin_vemo_mock).
    type: path
  vemoctl:
    description: The vemoctl program; not given, C(vemoctl) is looked for in the PATH.
    type: path
  direct:
    description: Acts on the store through the library even while a vemod manages it
      (vemoctl C(--direct)).
    type: bool
    default: false
  executable:
    description:
      - The program the service runs (its C(Application) parameter). Required when the
        service is to be installed.
    type: str
  args:
    description:
      - The argument string (the C(AppParameters) parameter), split at blanks and tabs with no
        quoting. Setting it removes an C(AppArgv) of the service, which would take its place.
      - An empty string gives the program no argument.
    type: str
  argv:
    description:
      - The arguments themselves, one list item each (the C(AppArgv) parameter), for
        arguments that hold blanks. An item cannot hold a line feed; the last one cannot be
        empty or end with a carriage return; at most 62 items.
    type: list
    elements: str
  display_name:
    description: The display name.
    type: str
  description:
    description: The description.
    type: str
  start_type:
    description: The start type; vemod starts C(auto) services when it starts.
    type: str
    choices: [auto, manual, disabled]
  delayed_start:
    description: Whether vemod starts the service later than the other C(auto) services.
    type: bool
  dependencies:
    description: The services that must run before this one (all of them; an empty list
      removes every dependency).
    type: list
    elements: str
  account:
    description:
      - The service's account (vemoctl(1) tells what is run as it). An account other than
        C(LocalSystem), the C(NT AUTHORITY) ones and the current user needs I(password).
      - Limits (C(AppLimitNOFILE) and the like), C(AppNice), C(AppOOMScoreAdjust) and
        C(AppUMask) are parameters; vemoctl refuses a value that does not parse.
    type: str
  password:
    description:
      - The account's password, given to vemoctl on its standard input, never on a command
        line and never shown. Only the fact that one was given is stored, so it cannot be
        compared; see I(update_password).
    type: str
  update_password:
    description:
      - C(on_change) passes I(password) only when the account changes; C(always) passes it
        on every run, which then always reports a change.
    type: str
    choices: [on_change, always]
    default: on_change
  stdout_log:
    description: The file the program's standard output is appended to (C(AppStdout)); an
      empty string removes it, so that the output goes nowhere.
    type: str
  stderr_log:
    description: The file the program's standard error is appended to (C(AppStderr)); an
      empty string removes it. It may be the same file as I(stdout_log).
    type: str
  process_group:
    description: Whether stop, pause, continue and reload signal the service's whole process
      group (C(AppProcessGroup) 1) instead of its program alone.
    type: bool
  recovery:
    description:
      - Recovery actions, as C(vemoctl failure) takes them; vemod carries out C(restart)
        and C(command) (the C(FailureCommand) parameter). The delay of vemod's restarts is
        the C(AppThrottle) parameter (milliseconds).
      - Actions not given keep their values.
    type: dict
    suboptions:
      first:
        description: Action after the first failure.
        type: str
        choices: [none, restart, reboot, command]
      second:
        description: Action after the second failure.
        type: str
        choices: [none, restart, reboot, command]
      subsequent:
        description: Action after every later failure.
        type: str
        choices: [none, restart, reboot, command]
      reset_seconds:
        description: Seconds without a failure after which the count starts again.
        type: int
  parameters:
    description:
      - Named parameters to set, C(NAME) to C(VALUE). Numbers are stored in decimal, booleans as
        C(1) and C(0); a null value removes the parameter. Parameters not named are left as
        they are.
      - The values may hold secrets, so they are compared but never shown in the diff or the
        module's result (Ansible masks them as it masks no_log options) unless
        I(show_parameter_values) is true.
      - A parameter that one of the options above sets (C(Application), C(AppParameters),
        C(AppArgv), C(AppStdout), C(AppStderr), C(AppProcessGroup)) may not be given here as
        well as through its option.
    type: dict
  show_parameter_values:
    description: Shows the values of the parameters that I(parameters) names in the diff and
      the result; the service's other parameters stay masked.
    type: bool
    default: false
  stop_timeout:
    description: Milliseconds a stop waits after SIGTERM before SIGKILL (vemoctl's default
      10000).
    type: int
  start_wait:
    description: Milliseconds a start watches the program; one that ends within them fails
      the start (vemoctl's default 200; 0 does not watch).
    type: int
notes:
  - Supports check mode and diff mode. The diff holds the service's configuration before and
    after, with parameter values masked (C(********), and C(******** (changed)) for a value
    that changes).
  - Parameter values and the password reach vemoctl on its standard input; a vemoctl without
    C(param set --stdin) gets parameter values on its command line, which other users of the
    host can read while it runs, and the module warns of it. The other settings are given on
    the command line.
  - The store drops the line feeds and carriage returns that end a value, so values are
    compared without them.
requirements:
  - vemoctl on the managed host
author:
  - vemo maintainers
'''

EXAMPLES = r'''
- name: A web server, running
  vemo.vemo.vemo_service:
    name: web
    executable: /usr/bin/python3
    argv: [-m, http.server, "8080"]
    display_name: Web
    start_type: auto
    stdout_log: /var/log/vemo/web.log
    stderr_log: /var/log/vemo/web.log
    recovery:
      first: restart
      second: restart
      subsequent: none
      reset_seconds: 3600
    parameters:
      AppThrottle: 2000
      AppEnvironmentExtra: "API_TOKEN={{ vault_api_token }}"
    state: started
    store: /var/lib/vemo

- name: Ask it to reload
  vemo.vemo.vemo_service:
    name: web
    state: reloaded

- name: Gone
  vemo.vemo.vemo_service:
    name: web
    state: absent
'''

RETURN = r'''
name:
  description: The service's name.
  returned: always
  type: str
  sample: web
status:
  description: Its status afterwards, C(running), C(paused), C(stopped), a pending status
    (C(start_pending) and so on) or C(absent).
  returned: always
  type: str
  sample: running
config:
  description: Its configuration afterwards (as the diff shows it, parameter values masked),
    empty when it is absent.
  returned: always
  type: dict
  sample:
    display_name: Web
    description: ""
    start_type: auto
    delayed_start: false
    dependencies: []
    account: LocalSystem
    executable: /usr/bin/python3
    args: null
    argv: [-m, http.server, "8080"]
    stdout_log: /var/log/vemo/web.log
    stderr_log: /var/log/vemo/web.log
    process_group: false
    recovery: {first: restart, second: restart, subsequent: none, reset_seconds: 3600}
    parameters: {AppThrottle: "********"}
actions:
  description: What was done (or would be in check mode), one word each, in order.
  returned: always
  type: list
  elements: str
  sample: [install, config, param AppThrottle, start]
stderr:
  description: vemoctl's standard error of the command that failed.
  returned: failure
  type: str
'''

import json

from ansible.module_utils.basic import AnsibleModule

MASK = '********'
MASK_CHANGED = '******** (changed)'

START_TYPES = {2: 'auto', 3: 'manual', 4: 'disabled'}
ACTIONS = {0: 'none', 1: 'restart', 2: 'reboot', 3: 'command'}
RECOVERY_KEYS = ('first', 'second', 'subsequent', 'reset_seconds')

# The parameters that options of their own set; the rest are the user's "parameters".
OPTION_PARAMETERS = {
    'executable': 'Application',
    'args': 'AppParameters',
    'argv': 'AppArgv',
    'stdout_log': 'AppStdout',
    'stderr_log': 'AppStderr',
    'process_group': 'AppProcessGroup',
}
CONFIG_FIELDS = ('display_name', 'description', 'start_type', 'delayed_start', 'dependencies',
                 'account')
MAX_ARGV = 62


class VemoctlError(Exception):
    def __init__(self, message, stderr='', rc=1):
        super(VemoctlError, self).__init__(message)
        self.message = message
        self.stderr = stderr
        self.rc = rc


def stored_text(value):
    """The text a value is stored as: numbers in decimal, booleans 1 and 0, and without the
    line feeds and carriage returns at its end, which the store drops."""
    if value is None:
        return None
    if isinstance(value, bool):
        text = '1' if value else '0'
    elif isinstance(value, (int, float)):
        text = str(value)
    else:
        text = str(value)
    return text.rstrip('\r\n')


def current_config(show, recovery):
    """The configuration in the module's terms from show --json and recovery --json."""
    params = dict(show.get('parameters') or {})
    executable = params.pop('Application', None) or show.get('exe_path')
    argv_text = params.pop('AppArgv', None)
    config = {
        'display_name': show.get('display_name'),
        'description': show.get('description'),
        'start_type': START_TYPES.get(show.get('start_type'), str(show.get('start_type'))),
        'delayed_start': bool(show.get('delayed_auto_start')),
        'dependencies': list(show.get('dependencies') or []),
        'account': show.get('service_start_name'),
        'executable': executable,
        'args': params.pop('AppParameters', None),
        'argv': argv_text.split('\n') if argv_text is not None else None,
        'stdout_log': params.pop('AppStdout', None),
        'stderr_log': params.pop('AppStderr', None),
        'process_group': params.pop('AppProcessGroup', None) == '1',
        'recovery': {
            'first': ACTIONS.get(recovery.get('first'), str(recovery.get('first'))),
            'second': ACTIONS.get(recovery.get('second'), str(recovery.get('second'))),
            'subsequent': ACTIONS.get(recovery.get('subsequent'), str(recovery.get('subsequent'))),
            'reset_seconds': recovery.get('reset_seconds'),
        },
        'parameters': params,
    }
    return config


def check_argv(argv):
    """The reason an argument vector cannot be stored as AppArgv, or None."""
    if len(argv) > MAX_ARGV:
        return 'argv has %d items; a launch takes at most %d' % (len(argv), MAX_ARGV)
    for item in argv:
        if '\n' in item:
            return 'an item of argv holds a line feed'
    if argv and (argv[-1] == '' or argv[-1].endswith('\r')):
        return 'the last item of argv is empty or ends with a carriage return, which the store drops'
    return None


def desired_config(params):
    """The settings that the task gives, in the terms of current_config; None for those it
    leaves alone. Parameter values are stored_text, None to remove."""
    want = {}
    for field in CONFIG_FIELDS:
        want[field] = params.get(field)
    if want['dependencies'] is not None:
        want['dependencies'] = list(want['dependencies'])
    want['executable'] = params.get('executable')
    want['args'] = params.get('args')
    want['argv'] = list(params['argv']) if params.get('argv') is not None else None
    want['stdout_log'] = params.get('stdout_log')
    want['stderr_log'] = params.get('stderr_log')
    want['process_group'] = params.get('process_group')
    recovery = params.get('recovery') or {}
    want['recovery'] = dict((k, recovery.get(k)) for k in RECOVERY_KEYS)
    want['parameters'] = dict((str(k), stored_text(v))
                              for k, v in (params.get('parameters') or {}).items())
    return want


def plan_changes(current, want):
    """The changes that bring current (None: not installed) to want, as a list of
    (kind, key, value): ('config', field, value), ('recovery', key, value) and
    ('param', NAME, text or None to remove). Only what differs is listed."""
    base = current or {}
    changes = []
    for field in CONFIG_FIELDS:
        value = want.get(field)
        if value is not None and value != base.get(field):
            changes.append(('config', field, value))
    recovery = base.get('recovery') or {}
    for key in RECOVERY_KEYS:
        value = want['recovery'].get(key)
        if value is not None and value != recovery.get(key):
            changes.append(('recovery', key, value))

    def param(name, value, now):
        if value != now:
            changes.append(('param', name, value))

    if want.get('executable') is not None:
        param('Application', want['executable'], base.get('executable'))
    if want.get('args') is not None:
        param('AppParameters', stored_text(want['args']), base.get('args'))
        # AppArgv takes the place of AppParameters wherever it is set.
        if base.get('argv') is not None:
            changes.append(('param', 'AppArgv', None))
    if want.get('argv') is not None and want['argv'] != base.get('argv'):
        changes.append(('param', 'AppArgv', '\n'.join(want['argv'])))
    for field, name in (('stdout_log', 'AppStdout'), ('stderr_log', 'AppStderr')):
        value = want.get(field)
        if value is not None:
            param(name, stored_text(value) or None, base.get(field))
    if want.get('process_group') is not None and want['process_group'] != base.get('process_group'):
        changes.append(('param', 'AppProcessGroup', '1' if want['process_group'] else None))
    stored = base.get('parameters') or {}
    for name in sorted(want['parameters']):
        param(name, want['parameters'][name], stored.get(name))
    return changes


def apply_to_config(current, changes):
    """The configuration that the changes make of current (None: a new service), for the
    diff of check mode."""
    after = json.loads(json.dumps(current)) if current else {
        'display_name': None, 'description': '', 'start_type': 'manual',
        'delayed_start': False, 'dependencies': [], 'account': 'LocalSystem',
        'executable': None, 'args': None, 'argv': None, 'stdout_log': None,
        'stderr_log': None, 'process_group': False,
        'recovery': {'first': 'none', 'second': 'none', 'subsequent': 'none',
                     'reset_seconds': 0},
        # What install stores besides the program and its arguments.
        'parameters': {'AppThrottle': '1500', 'AppRotateBytes': '10485760',
                       'AppRotateFiles': '0'},
    }
    fields = dict((name, field) for field, name in OPTION_PARAMETERS.items())
    for kind, key, value in changes:
        if kind == 'config':
            after[key] = value
        elif kind == 'recovery':
            after['recovery'][key] = value
        elif key == 'AppArgv':
            after['argv'] = value.split('\n') if value is not None else None
        elif key == 'AppProcessGroup':
            after['process_group'] = value == '1'
        elif key in fields:
            after[fields[key]] = value
        elif value is None:
            after['parameters'].pop(key, None)
        else:
            after['parameters'][key] = value
    return after


def masked(before, after, reveal=()):
    """before and after with their parameter values masked, but for the names in reveal: a
    value that changes shows as MASK_CHANGED after, every other one as MASK."""
    def copy(config):
        return json.loads(json.dumps(config)) if config else {}
    before, after = copy(before), copy(after)
    old = before.get('parameters') or {}
    new = after.get('parameters') or {}
    if 'parameters' in before:
        before['parameters'] = dict((k, v if k in reveal else MASK) for k, v in old.items())
    if 'parameters' in after:
        after['parameters'] = dict(
            (k, v if k in reveal else
             MASK if k not in old or old[k] == v else MASK_CHANGED)
            for k, v in new.items())
    return before, after


def status_word(status_string):
    """SERVICE_RUNNING -> running, and so on."""
    if not status_string:
        return 'unknown'
    word = status_string.lower()
    return word[len('service_'):] if word.startswith('service_') else word


class Vemoctl(object):
    def __init__(self, module):
        self.module = module
        path = module.params['vemoctl']
        if not path:
            path = module.get_bin_path('vemoctl')
            if not path:
                module.fail_json(msg='vemoctl is not in the PATH of the managed host: install '
                                     'the vemoctl package, or give its path as vemoctl')
        self.base = [path]
        if module.params['store']:
            self.base += ['--store', module.params['store']]
        if module.params['direct']:
            self.base.append('--direct')
        self.warnings = []
        self.stdin_values = None  # whether param set takes --stdin, once asked

    def run(self, words, positional, data=None, ok=(0,), binary_data=False):
        """Runs vemoctl WORDS -- POSITIONAL; the words after -- are never taken for options,
        so a name or value that begins with - is safe."""
        cmd = self.base + list(words) + ['--'] + list(positional)
        rc, out, err = self.module.run_command(cmd, data=data, binary_data=binary_data,
                                               environ_update={'LC_ALL': 'C'})
        if rc not in ok:
            message = err.strip().splitlines()
            message = [line[len('vemoctl: '):] if line.startswith('vemoctl: ') else line
                       for line in message if not line.startswith('Run \'vemoctl help')]
            raise VemoctlError('; '.join(message) or 'vemoctl %s exited with %d' % (words[0], rc),
                               err, rc)
        return rc, out, err

    def json(self, words, positional, ok=(0,)):
        rc, out, err = self.run(words, positional, ok=ok)
        try:
            return rc, json.loads(out)
        except ValueError:
            raise VemoctlError('vemoctl %s printed no JSON: %s' % (' '.join(words), out[:200]))

    def set_param(self, name, key, value):
        """param set, with the value on standard input where this vemoctl takes it there
        (param set --stdin), so that it stays off the command line."""
        if self.stdin_values is None:
            rc, out, _ = self.module.run_command(self.base + ['help', 'param'],
                                                 environ_update={'LC_ALL': 'C'})
            self.stdin_values = rc == 0 and 'param set --stdin' in out
            if not self.stdin_values:
                self.warnings.append('this vemoctl takes parameter values on its command line '
                                     'only, which other users of the host can read while it '
                                     'runs; a newer one reads them from standard input')
        if self.stdin_values:
            self.run(['param', 'set', '--stdin'], [name, key], data=value, binary_data=True)
        else:
            self.run(['param', 'set'], [name, key, value])

    def status(self, name):
        """The service's status word, or None when it is not installed."""
        rc, doc = self.json(['status', '--json'], [name], ok=(0, 3, 4))
        if rc == 4 or not doc:
            return None
        return status_word(doc[0].get('status_string'))

    def config(self, name):
        _, show = self.json(['show', '--json'], [name])
        _, recovery = self.json(['recovery', '--json'], [name])
        return current_config(show, recovery)


RUNNING = ('running', 'start_pending', 'continue_pending', 'pause_pending', 'paused')


def configure(ctl, params, name, current, changes, actions):
    """Carries out the planned changes: config in one call (vemoctl checks all of it before
    the first change), then the recovery actions, then the parameters."""
    config_words = []
    data = None
    for kind, key, value in changes:
        if kind != 'config':
            continue
        if key == 'start_type':
            config_words += ['--start-type', value]
        elif key == 'delayed_start':
            config_words += ['--delayed', 'on' if value else 'off']
        elif key == 'display_name':
            config_words += ['--display-name', value]
        elif key == 'description':
            config_words += ['--description', value]
        elif key == 'dependencies':
            config_words += ['--depends', ','.join(value)]
        elif key == 'account':
            config_words += ['--account', value]
    if passes_password(params, changes):
        if '--account' not in config_words:
            config_words += ['--account', params['account']]
        config_words.append('--password-stdin')
        data = params['password']
    if config_words:
        ctl.run(['config'] + config_words, [name], data=data)
        actions.append('config')
    recovery_words = []
    for kind, key, value in changes:
        if kind == 'recovery':
            if key == 'reset_seconds':
                recovery_words += ['--reset-seconds', str(value)]
            else:
                recovery_words += ['--' + key, value]
    if recovery_words:
        ctl.run(['failure'] + recovery_words, [name])
        actions.append('failure')
    for kind, key, value in changes:
        if kind != 'param':
            continue
        if value is None:
            ctl.run(['param', 'reset'], [name, key])
        else:
            ctl.set_param(name, key, value)
        actions.append('param ' + key)


def main():
    action_choices = ['none', 'restart', 'reboot', 'command']
    module = AnsibleModule(
        argument_spec=dict(
            name=dict(type='str', required=True),
            state=dict(type='str', default='present',
                       choices=['present', 'absent', 'started', 'stopped', 'restarted',
                                'reloaded']),
            store=dict(type='path'),
            vemoctl=dict(type='path'),
            direct=dict(type='bool', default=False),
            executable=dict(type='str'),
            args=dict(type='str'),
            argv=dict(type='list', elements='str'),
            display_name=dict(type='str'),
            description=dict(type='str'),
            start_type=dict(type='str', choices=['auto', 'manual', 'disabled']),
            delayed_start=dict(type='bool'),
            dependencies=dict(type='list', elements='str'),
            account=dict(type='str'),
            password=dict(type='str', no_log=True),
            update_password=dict(type='str', default='on_change', choices=['on_change', 'always'],
                                 no_log=False),
            stdout_log=dict(type='str'),
            stderr_log=dict(type='str'),
            process_group=dict(type='bool'),
            recovery=dict(type='dict', options=dict(
                first=dict(type='str', choices=action_choices),
                second=dict(type='str', choices=action_choices),
                subsequent=dict(type='str', choices=action_choices),
                reset_seconds=dict(type='int'),
            )),
            # Masked in everything the module returns, the invocation included, unless
            # show_parameter_values takes them out of the masked values again below.
            parameters=dict(type='dict', no_log=True),
            show_parameter_values=dict(type='bool', default=False),
            stop_timeout=dict(type='int'),
            start_wait=dict(type='int'),
        ),
        mutually_exclusive=[('args', 'argv')],
        supports_check_mode=True,
    )
    params = module.params
    name = params['name']
    state = params['state']
    # The parameters whose values may be shown: those the task gives, when it asks for it.
    reveal = set(params['parameters'] or {}) if params['show_parameter_values'] else set()
    # Ansible lists the values of a no_log option before it converts them, so a dict given as
    # text ("{'K': 'V'}") would hide only that text: its values are listed here once more.
    for value in (params['parameters'] or {}).values():
        for text in set([stored_text(value), str(value)]):
            if not text:
                continue
            if not reveal:
                module.no_log_values.add(text)
            elif text != params['password']:
                module.no_log_values.discard(text)

    for option, parameter in OPTION_PARAMETERS.items():
        if params[option] is not None and parameter in (params['parameters'] or {}):
            module.fail_json(msg='%s is set by the option %s: give it there only' % (parameter, option))
    if params['argv'] is not None:
        reason = check_argv(params['argv'])
        if reason:
            module.fail_json(msg=reason)
    if params['password'] is not None and params['account'] is None:
        module.fail_json(msg='password is given without account')
    if params['recovery'] and (params['recovery'].get('reset_seconds') or 0) < 0:
        module.fail_json(msg='recovery reset_seconds is negative')

    ctl = Vemoctl(module)
    actions = []
    result = dict(changed=False, name=name, actions=actions)
    try:
        status = ctl.status(name)
        original = ctl.config(name) if status is not None else None

        if state == 'absent':
            if status is not None:
                actions += (['stop'] if status in RUNNING else []) + ['remove']
                if not module.check_mode:
                    if status in RUNNING:
                        ctl.run(['stop'] + timeout_words(params), [name])
                    ctl.run(['remove'], [name])
            finish(module, ctl, result, 'absent', original, None, reveal)

        want = desired_config(params)
        if original is None:
            if not params['executable']:
                module.fail_json(msg='service %s is not installed, and executable is needed to '
                                     'install it' % name, **result)
            actions.append('install')
            status = 'stopped'
        changes = plan_changes(original, want)

        if module.check_mode:
            if original is None:
                # install stores the executable and the argument string itself.
                own = [('param', 'Application')]
                if want['args'] is not None:
                    own.append(('param', 'AppParameters'))
                changes = [c for c in changes if c[:2] not in own]
            actions += describe(changes, params)
            todo, status = state_actions(state, status)
            actions += todo
            planned = apply_to_config(original, changes)
            if original is None:
                planned.update(display_name=want['display_name'] or name,
                               executable=want['executable'])
                planned['args'] = want['args'] if want['args'] is not None else ''
            finish(module, ctl, result, status, original, planned, reveal)

        current = original
        if original is None:
            words = ['install']
            if want['args'] is not None:
                words += ['--args', want['args']]
            _, _, err = ctl.run(words, [name, want['executable']])
            # What install says of a service without AppStdout is moot when the task sets it.
            if err.strip() and params['stdout_log'] is None:
                ctl.warnings.append(err.strip())
            current = ctl.config(name)
            changes = plan_changes(current, want)
        configure(ctl, params, name, current, changes, actions)

        todo, _ = state_actions(state, status)
        for verb in todo:
            words = [verb]
            if verb in ('stop', 'restart'):
                words += timeout_words(params)
            if verb in ('start', 'restart'):
                words += wait_words(params)
            ctl.run(words, [name])
        actions += todo
        status = ctl.status(name)
        finish(module, ctl, result, status or 'absent', original,
               ctl.config(name) if status else None, reveal)
    except VemoctlError as e:
        module.fail_json(msg=e.message, stderr=e.stderr, rc=e.rc, **result)


def finish(module, ctl, result, status, before, after, reveal):
    """Exits with the result: changed when anything was (or would be) done, the
    configuration after, and the diff of the two, masked."""
    before, after = masked(before, after, reveal)
    result.update(changed=bool(result['actions']), status=status, config=after)
    if module._diff:
        result['diff'] = dict(before=before, after=after)
    for warning in ctl.warnings:
        module.warn(warning)
    module.exit_json(**result)


def timeout_words(params):
    return ['--timeout', str(params['stop_timeout'])] if params['stop_timeout'] is not None else []


def wait_words(params):
    if params['start_wait'] is None:
        return []
    if params['start_wait'] <= 0:
        return ['--no-wait']
    return ['--wait', str(params['start_wait'])]


def passes_password(params, changes):
    """Whether the config call gives the password: when the account changes, or on every run
    with update_password=always."""
    if params['password'] is None:
        return False
    return params['update_password'] == 'always' or any(
        kind == 'config' and key == 'account' for kind, key, _ in changes)


def describe(changes, params):
    """One word for each vemoctl call that the changes take, as configure makes them."""
    words = []
    if any(kind == 'config' for kind, _, _ in changes) or passes_password(params, changes):
        words.append('config')
    if any(kind == 'recovery' for kind, _, _ in changes):
        words.append('failure')
    words += ['param ' + key for kind, key, _ in changes if kind == 'param']
    return words


def state_actions(state, status):
    """The vemoctl verbs that bring a service of this status to the state, and the status
    it then has."""
    running = status in RUNNING
    if state == 'started':
        if status == 'paused':
            return ['continue'], 'running'
        return ([], status) if running else (['start'], 'running')
    if state == 'stopped':
        return (['stop'], 'stopped') if running else ([], status)
    if state == 'restarted':
        return ['restart'], 'running'
    if state == 'reloaded':
        return (['reload'], status) if running else (['start'], 'running')
    return [], status


if __name__ == '__main__':
    main()
