# -*- coding: utf-8 -*-
# Copyright: the Orvex installer kit's authors
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The controller's side of orvex.installer.package: checks the package's
signature and reads its archive digest with ovpack, asks the host whether its
installation is current, and only then copies the package (and the answer
file) into the host's temporary directory, which is removed at the end."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import shutil
import subprocess

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_native
from ansible.plugins.action import ActionBase

MODULE = 'orvex.installer.package'


def ovpack_info_digest(ovpack, src):
    """The archive digest that `ovpack info` gives for src."""
    proc = subprocess.run([ovpack, 'info', src], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, check=False)
    if proc.returncode != 0:
        raise AnsibleActionFail('ovpack info %s failed with status %d: %s'
                                % (src, proc.returncode, (proc.stderr or proc.stdout).strip()))
    for line in proc.stdout.splitlines():
        name, _, value = line.partition(':')
        if name.strip() == 'Archive SHA-256':
            return value.strip()
    raise AnsibleActionFail('ovpack info %s names no archive digest ("Archive SHA-256")' % src)


def ovpack_verify(ovpack, key, src):
    proc = subprocess.run([ovpack, 'verify', '--key', key, src], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, check=False)
    if proc.returncode != 0:
        raise AnsibleActionFail('%s does not verify with the trusted key %s (ovpack verify --key, '
                                'status %d): %s' % (src, key, proc.returncode, proc.stdout.strip()))


class ActionModule(ActionBase):

    TRANSFERS_FILES = True
    _VALID_ARGS = frozenset(('src', 'dest', 'state', 'answers', 'trusted_key', 'accept_license',
                             'extra_args'))

    def _controller_file(self, name, what):
        path = self._task.args.get(name)
        if path is None:
            return None
        try:
            found = self._find_needle('files', path)
        except Exception as e:
            raise AnsibleActionFail('the %s %s is not on the controller: %s' % (what, path, to_native(e)))
        if not os.path.isfile(found):
            raise AnsibleActionFail('the %s %s is not a file' % (what, found))
        return found

    def run(self, tmp=None, task_vars=None):
        if task_vars is None:
            task_vars = {}
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        try:
            return self._run(result, task_vars)
        except AnsibleActionFail as e:
            result.update(e.result)
            return result
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)

    def _run(self, result, task_vars):
        args = self._task.args
        state = args.get('state', 'present')
        if state not in ('present', 'absent'):
            raise AnsibleActionFail('state must be present or absent, not "%s"' % state)
        module_args = dict((k, v) for k, v in args.items()
                           if k in ('dest', 'state', 'accept_license', 'extra_args'))

        if state == 'present':
            if args.get('src') is None:
                raise AnsibleActionFail('src (the package on the controller) is required with state=present')
            src = self._controller_file('src', 'package')
            answers = self._controller_file('answers', 'answer file')
            key = self._controller_file('trusted_key', 'trusted key')
            ovpack = shutil.which('ovpack')
            if ovpack is None:
                raise AnsibleActionFail('ovpack is not in the controller\'s PATH; install the kit '
                                        '(orvex-installer-kit) on the controller')
            if key is not None:
                ovpack_verify(ovpack, key, src)
            module_args['_archive_digest'] = ovpack_info_digest(ovpack, src)

            # Is the host's installation current? The probe copies nothing.
            probe = self._execute_module(module_name=MODULE,
                                         module_args=dict(module_args, _probe=True),
                                         task_vars=task_vars)
            if probe.get('failed') or not probe.get('changed') or self._play_context.check_mode:
                result.update(probe)
                return result

            if not self._connection._shell.tmpdir:
                self._make_tmp_path()
            tmpdir = self._connection._shell.tmpdir
            remote_package = self._connection._shell.join_path(tmpdir, 'package.run')
            self._transfer_file(src, remote_package)
            paths = [tmpdir, remote_package]
            module_args['_package'] = remote_package
            if answers is not None:
                remote_answers = self._connection._shell.join_path(tmpdir, 'answers.cfg')
                self._transfer_file(answers, remote_answers)
                paths.append(remote_answers)
                module_args['_answers'] = remote_answers
            self._fixup_perms2(paths, execute=True)
            if answers is not None:
                self._remote_chmod([module_args['_answers']], '0600')

        result.update(self._execute_module(module_name=MODULE, module_args=module_args,
                                           task_vars=task_vars))
        return result
