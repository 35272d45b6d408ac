# -*- coding: utf-8 -*-
# Copyright: the Orvex installer kit's authors
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: package
short_description: Install, upgrade or remove an Orvex installer package on a host
version_added: "1.0.0"
description:
  - Runs an installer package made with C(ovpack) on the host, without
    questions, into I(dest), and reports C(changed) only when it installed,
    upgraded or removed something.
  - An installation is current when the archive digest that its manifest
    (C(<dest>/.orvex-manifest)) recorded equals the digest of I(src)'s
    archive, as C(ovpack info) on the controller gives it; then nothing is
    copied or run.
  - The package, and the answer file when one is given, are copied into
    Ansible's temporary directory on the host and run in a work directory of
    their own there; both are removed when the task ends, whatever its outcome.
  - The controller needs C(ovpack) (the kit's package tool) in its C(PATH).
options:
  src:
    description:
      - The installer package, a file on the controller.
      - Required with I(state=present).
    type: path
  dest:
    description:
      - The install directory on the host (an absolute path).
    type: path
    required: true
  state:
    description:
      - C(present) installs the package, or upgrades an installation made
        from another package; C(absent) removes the installation through its
        uninstaller (C(<dest>/uninstall --yes)).
    type: str
    choices: [present, absent]
    default: present
  answers:
    description:
      - An installer config file (C(Name=Value) lines) on the controller,
        handed to the installer with C(-cfg); for example one written by an
        interactive run with C(--save-answers).
      - It is copied to the host with mode 0600 and removed after the run.
    type: path
  trusted_key:
    description:
      - A public key on the controller (C(ovpack keygen)'s or minisign's
        format). When given, C(ovpack verify --key) must find I(src) intact
        and signed by that key before anything is copied; otherwise the host
        fails with what C(ovpack verify) said.
    type: path
  accept_license:
    description:
      - Whether the licence agreement of the package is accepted. An install
        runs without questions, so it runs only when this is C(true);
        removing needs no acceptance.
    type: bool
    default: false
  extra_args:
    description:
      - More arguments for the installer's command line, each one word, after
        the module's own (C(--silent), C(-d), C(-cfg)).
    type: list
    elements: str
    default: []
attributes:
  check_mode:
    support: full
    description: Reads the package's record on the controller and the manifest on the host; copies and runs nothing.
  diff_mode:
    support: full
    description: The installed version and archive digest before and after.
notes:
  - The installer's output is returned in I(stdout) and I(stderr); an install
    that fails fails the host with the installer's message, and the other hosts
    go on.
  - An answer file may hold passwords; keep it in a vault or a protected
    directory of the controller. The module's arguments never hold its
    contents, so they are not logged.
seealso:
  - name: Many machines
    description: The kit's README chapter on installing on many machines.
    link: file:///usr/share/doc/orvex-installer-kit/README.md
author:
  - The Orvex installer kit's authors
'''

EXAMPLES = r'''
- name: Install the server from a signed package, with the answers of a first install
  orvex.installer.package:
    src: packages/orvex-sample-x86_64.run
    dest: /opt/orvex
    answers: answers/{{ inventory_hostname }}.cfg
    trusted_key: keys/release.pub
    accept_license: true
  register: orvex

- name: Show the ports the installation uses
  ansible.builtin.debug:
    msg: "{{ orvex.settings.HTTPPort }} on {{ inventory_hostname }}"

- name: Remove the installation
  orvex.installer.package:
    dest: /opt/orvex
    state: absent
'''

RETURN = r'''
dest:
  description: The install directory.
  returned: always
  type: str
  sample: /opt/orvex
state:
  description: C(present) when an installation is there after the task, else C(absent).
  returned: always
  type: str
version:
  description: The version the installation's manifest records (before the task in check mode).
  returned: when an installation is there
  type: str
  sample: "1.4.0"
product:
  description: The product the manifest names.
  returned: when an installation is there
  type: str
archive_digest:
  description: The SHA-256 of the installed package's archive, as the manifest records it.
  returned: when an installation is there
  type: str
settings:
  description: The settings the manifest records (the C([Settings]) section; never a password), under the installer config file's keys, such as the ports.
  returned: when an installation is there
  type: dict
  sample: {"DefInstallPath": "/opt/orvex", "AdminUserID": "admin", "HTTPPort": "8080"}
rc:
  description: The status of the installer or uninstaller that ran.
  returned: when one ran
  type: int
stdout:
  description: What it wrote to its standard output.
  returned: when one ran
  type: str
stderr:
  description: What it wrote to its standard error.
  returned: when one ran
  type: str
ansible_facts:
  description: The installation's facts.
  returned: always
  type: complex
  contains:
    orvex_installer:
      description: C(dest), C(state), C(version), C(product), C(archive_digest) and C(settings) as above.
      type: dict
'''

import os
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule

MANIFEST = '.orvex-manifest'
# One of the two values by which the installer's command line accepts the
# licence agreement.
ACCEPTANCE = '4838'


def read_manifest(dest):
    """The manifest of the installation in dest as (header, settings) dicts,
    or (None, None) when there is none; raises OSError when it cannot be read."""
    path = os.path.join(dest, MANIFEST)
    try:
        with open(path, 'r', encoding='utf-8', errors='replace') as f:
            text = f.read()
    except FileNotFoundError:
        return None, None
    except NotADirectoryError:
        return None, None
    header, settings = {}, {}
    section = header
    for line in text.splitlines():
        if line.startswith('['):
            if line == '[Settings]':
                section = settings
                continue
            break
        if not line or line.startswith('#') or '=' not in line:
            continue
        name, value = line.split('=', 1)
        section[name] = value
    return header, settings


def describe(header, settings, dest):
    """The facts of the installation in dest (none when header is None)."""
    if header is None:
        return {'dest': dest, 'state': 'absent'}
    return {
        'dest': dest,
        'state': 'present',
        'version': header.get('Version', ''),
        'product': header.get('Product', ''),
        'archive_digest': header.get('ArchiveDigest', ''),
        'settings': settings,
    }


def diff_text(facts, digest=None):
    if facts is None or facts.get('state') != 'present':
        if digest is None:
            return 'absent\n'
        return 'version: (that of the package)\narchive_digest: %s\n' % digest
    return 'version: %s\narchive_digest: %s\n' % (facts['version'], facts['archive_digest'])


def run(module, argv, cwd):
    rc, out, err = module.run_command(argv, cwd=cwd, environ_update={'LANG': 'C'})
    return rc, out, err


def tail(out, err):
    text = (out.strip() + '\n' + err.strip()).strip()
    lines = text.splitlines()
    return '\n'.join(lines[-15:]) if lines else '(no output)'


def main():
    module = AnsibleModule(
        argument_spec=dict(
            dest=dict(type='path', required=True),
            state=dict(type='str', default='present', choices=['present', 'absent']),
            accept_license=dict(type='bool', default=False),
            extra_args=dict(type='list', elements='str', default=[]),
            # Filled by the action plugin on the controller.
            _archive_digest=dict(type='str'),
            _package=dict(type='path'),
            _answers=dict(type='path'),
            _probe=dict(type='bool', default=False),
            src=dict(type='path'),
            answers=dict(type='path'),
            trusted_key=dict(type='path'),
        ),
        supports_check_mode=True,
    )
    p = module.params
    dest = p['dest']
    if not os.path.isabs(dest):
        module.fail_json(msg='dest must be an absolute path, not "%s"' % dest)
    dest = os.path.normpath(dest)

    try:
        header, settings = read_manifest(dest)
    except OSError as e:
        module.fail_json(msg='cannot read the manifest %s: %s' % (os.path.join(dest, MANIFEST), e.strerror))
    before = describe(header, settings, dest)
    result = dict(changed=False, **before)
    result['ansible_facts'] = {'orvex_installer': dict(before)}

    if p['state'] == 'absent':
        if header is None:
            module.exit_json(**result)
        result['changed'] = True
        if module._diff:
            result['diff'] = {'before_header': dest, 'after_header': dest,
                              'before': diff_text(before), 'after': 'absent\n'}
        if module.check_mode:
            module.exit_json(**result)
        uninstaller = os.path.join(dest, 'uninstall')
        if not os.path.isfile(uninstaller) or not os.access(uninstaller, os.X_OK):
            result['changed'] = False
            result.pop('diff', None)
            module.fail_json(msg='the installation in %s has no uninstaller (%s); '
                                 'it cannot be removed by this module' % (dest, uninstaller),
                             **result)
        rc, out, err = run(module, [uninstaller, '--yes'], '/')
        result.update(rc=rc, stdout=out, stderr=err)
        after = describe(*read_manifest(dest), dest=dest)
        if rc != 0:
            result['changed'] = after != before
            module.fail_json(msg='the uninstaller of %s failed with status %d: %s'
                                 % (dest, rc, tail(out, err)), **result)
        result.update({k: v for k, v in after.items()})
        for k in ('version', 'product', 'archive_digest', 'settings'):
            if k not in after:
                result.pop(k, None)
        result['ansible_facts'] = {'orvex_installer': after}
        module.exit_json(**result)

    digest = p['_archive_digest']
    if not digest:
        module.fail_json(msg='the package\'s archive digest is missing: the module runs through '
                             'its action plugin (orvex.installer.package), which reads it on the controller')
    if header is not None and header.get('ArchiveDigest', '') == digest:
        module.exit_json(**result)

    result['changed'] = True
    if module._diff:
        result['diff'] = {'before_header': dest, 'after_header': dest,
                          'before': diff_text(before), 'after': diff_text(None, digest)}
    if module.check_mode or p['_probe']:
        module.exit_json(**result)
    if not p['accept_license']:
        result['changed'] = False
        result.pop('diff', None)
        module.fail_json(msg='the install runs without questions, so the package\'s licence '
                             'agreement must be accepted with accept_license: true', **result)
    package = p['_package']
    if not package:
        module.fail_json(msg='no copy of the package on the host: the module runs through its action plugin')

    argv = [package, '--silent', ACCEPTANCE, '-d', dest]
    if p['_answers']:
        argv += ['-cfg', p['_answers']]
    argv += p['extra_args']
    # The launcher unpacks into ./ovsetup below the directory it starts in: a
    # fresh one of the module's own, removed whatever happens.
    work = tempfile.mkdtemp(prefix='orvex-install.', dir=os.path.dirname(package))
    try:
        rc, out, err = run(module, argv, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    result.update(rc=rc, stdout=out, stderr=err)
    try:
        after = describe(*read_manifest(dest), dest=dest)
    except OSError:
        after = before
    if rc != 0:
        result['changed'] = after != before
        result.pop('diff', None)
        module.fail_json(msg='the install into %s failed with status %d: %s' % (dest, rc, tail(out, err)),
                         **result)
    if after.get('archive_digest') != digest:
        module.fail_json(msg='the installer ended with status 0 but the manifest of %s does not record '
                             'the package\'s archive digest %s' % (dest, digest), **result)
    result.update(after)
    result['ansible_facts'] = {'orvex_installer': after}
    if module._diff:
        result['diff']['after'] = diff_text(after)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
