// SPDX-License-Identifier: GPL-2.0
/*
 * qelt_slp: the sleep counter files of the test platform, for a kernel that
 * has none of its own (the qemu guest of quorvel's real-kernel tests).
 *
 *   /proc/qelt-debugstat/slp_cnt   "<count>\n"
 *   /proc/qelt_pdbg/slp_info/AP    "suspend_cnt <n> total_slp_cnt <count> resume_cnt <n>\n"
 *
 * <count> is the number of suspends that really completed: a suspend
 * counts when this module's device got through its noirq suspend and its
 * noirq resume callback ran, between the PM_SUSPEND_PREPARE and
 * PM_POST_SUSPEND notifications of one attempt. An attempt that a device
 * vetoes in the normal suspend phase (the alarm timer's EBUSY when an
 * alarm is due within 2 s) never reaches the noirq phase and is not
 * counted. (A device that fails its own noirq suspend after this one's
 * would still be counted as a sleep, since its failure resumes this device;
 * the guest has none that does.) suspend_cnt and resume_cnt count the noirq
 * callbacks.
 *
 * Fault knobs, module parameters writable at run time under
 * /sys/module/qelt_slp/parameters/, make this device fail the way devices
 * fail on boards. An attempt is one write of "mem" to /sys/power/state (one
 * PM_SUSPEND_PREPARE notification); "attempt" reads the number of the last
 * one, counted from 1 since the module was loaded. Each fault has a phase
 * (empty: off) and acts on every <fault>_every-th attempt (0: none) and on
 * the attempts listed in <fault>_at (comma-separated, up to QELT_AT_MAX;
 * 0: none). <fault> may list as many phases as <fault>_at lists attempts:
 * then each listed attempt has its own phase ("suspend,suspend_late" with
 * "5,9"), and every <fault>_every-th attempt the first one:
 *   fail_suspend  suspend | suspend_late | suspend_noirq: the callback
 *                 returns fail_suspend_errno (default -16, EBUSY)
 *   wakeup        prepare | suspend | suspend_noirq: reports a wakeup event
 *                 of this device (prepare: in the PM_SUSPEND_PREPARE
 *                 notification), the callback itself succeeds
 *   delay_suspend suspend | suspend_late | suspend_noirq: the callback takes
 *                 delay_suspend_ms (default 1000: whole seconds keep the
 *                 RTC's rounding of the alarm where it was) before it
 *                 succeeds
 *   delay_resume  resume | resume_early | resume_noirq: the callback takes
 *                 delay_resume_ms (default 1500) before it succeeds
 *   fail_resume   resume | resume_early | resume_noirq: the callback returns
 *                 fail_resume_errno (default -5, EIO)
 *   hang_resume   resume | resume_early | resume_noirq: the callback never
 *                 returns
 * Every fault applied is logged ("qelt_slp: attempt N: ...").
 */
#include <linux/delay.h>
#include <linux/atomic.h>
#include <linux/init.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/pm.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/string.h>
#include <linux/suspend.h>

#define QELT_NAME "qelt_slp"

static atomic_t qelt_sleeps = ATOMIC_INIT(0);
static atomic_t qelt_suspends = ATOMIC_INIT(0);
static atomic_t qelt_resumes = ATOMIC_INIT(0);
/* Set from PM_SUSPEND_PREPARE to PM_POST_SUSPEND. */
static bool qelt_in_attempt;
/* Set when the noirq suspend callback of the current attempt ran. */
static bool qelt_noirq_suspended;
static struct platform_device *qelt_pdev;

static int qelt_attempt;
module_param_named(attempt, qelt_attempt, int, 0444);
MODULE_PARM_DESC(attempt, "number of the last suspend attempt since the module was loaded");

#define QELT_AT_MAX 128

/* One fault: the phases it acts in, and on which attempts. */
#define QELT_FAULT(name)                                                                          \
	static char *name[QELT_AT_MAX];                                                           \
	static unsigned int name##_phases;                                                        \
	module_param_array(name, charp, &name##_phases, 0644);                                    \
	MODULE_PARM_DESC(name, "phases in which the fault acts, one or one per attempt of _at");  \
	static int name##_every;                                                                  \
	module_param(name##_every, int, 0644);                                                    \
	MODULE_PARM_DESC(name##_every, "act on every k-th attempt (0: none)");                    \
	static int name##_at[QELT_AT_MAX];                                                        \
	static unsigned int name##_ats;                                                           \
	module_param_array(name##_at, int, &name##_ats, 0644);                                    \
	MODULE_PARM_DESC(name##_at, "act on these attempts (0: none)");                           \
	static bool name##_now(const char *phase)                                                 \
	{                                                                                         \
		return qelt_fault_now(name, name##_phases, name##_every, name##_at, name##_ats,   \
				      phase);                                                     \
	}

/* Whether phase_set[i], or the only phase there is, is phase. */
static bool qelt_phase_is(char **phase_set, unsigned int phases, unsigned int i, const char *phase)
{
	const char *set = phases == 1 ? phase_set[0] : i < phases ? phase_set[i] : NULL;

	return set && sysfs_streq(set, phase);
}

/* Whether a fault set to phase_set acts in phase on the current attempt. */
static bool qelt_fault_now(char **phase_set, unsigned int phases, int every, const int *at,
			   unsigned int ats, const char *phase)
{
	unsigned int i;

	if (!qelt_in_attempt || !phases)
		return false;
	if (every > 0 && qelt_attempt % every == 0 && qelt_phase_is(phase_set, phases, 0, phase))
		return true;
	for (i = 0; i < ats; i++)
		if (at[i] > 0 && qelt_attempt == at[i] && qelt_phase_is(phase_set, phases, i, phase))
			return true;
	return false;
}

QELT_FAULT(fail_suspend)
static int fail_suspend_errno = -EBUSY;
module_param(fail_suspend_errno, int, 0644);
MODULE_PARM_DESC(fail_suspend_errno, "what a failing suspend callback returns (default -16)");
QELT_FAULT(wakeup)
QELT_FAULT(delay_suspend)
static unsigned int delay_suspend_ms = 1000;
module_param(delay_suspend_ms, uint, 0644);
MODULE_PARM_DESC(delay_suspend_ms, "how long a delayed suspend callback takes (default 1000)");
QELT_FAULT(delay_resume)
static unsigned int delay_resume_ms = 1500;
module_param(delay_resume_ms, uint, 0644);
MODULE_PARM_DESC(delay_resume_ms, "how long a delayed resume callback takes (default 1500)");
QELT_FAULT(fail_resume)
static int fail_resume_errno = -EIO;
module_param(fail_resume_errno, int, 0644);
MODULE_PARM_DESC(fail_resume_errno, "what a failing resume callback returns (default -5)");
QELT_FAULT(hang_resume)

static int qelt_negative(int err)
{
	return err > 0 ? -err : err;
}

/* A delayed callback's wait: the noirq phases wait busily, the others sleep. */
static void qelt_delay(const char *phase, unsigned int ms, bool may_sleep)
{
	pr_info(QELT_NAME ": attempt %d: delaying %s by %u ms\n", qelt_attempt, phase, ms);
	if (may_sleep)
		msleep(ms);
	else
		mdelay(ms);
}

/* The faults of a suspend phase; what the callback returns. */
static int qelt_suspend_faults(struct device *dev, const char *phase, bool may_sleep)
{
	if (delay_suspend_now(phase))
		qelt_delay(phase, delay_suspend_ms, may_sleep);
	if (wakeup_now(phase)) {
		pr_info(QELT_NAME ": attempt %d: wakeup event in %s\n", qelt_attempt, phase);
		pm_wakeup_event(dev, 0);
	}
	if (fail_suspend_now(phase)) {
		pr_info(QELT_NAME ": attempt %d: failing %s with %d\n", qelt_attempt, phase,
			qelt_negative(fail_suspend_errno));
		return qelt_negative(fail_suspend_errno);
	}
	return 0;
}

/* The faults of a resume phase; what the callback returns. */
static int qelt_resume_faults(const char *phase, bool may_sleep)
{
	if (hang_resume_now(phase)) {
		pr_info(QELT_NAME ": attempt %d: hanging in %s\n", qelt_attempt, phase);
		for (;;)
			msleep(1000);
	}
	if (delay_resume_now(phase))
		qelt_delay(phase, delay_resume_ms, may_sleep);
	if (fail_resume_now(phase)) {
		pr_info(QELT_NAME ": attempt %d: failing %s with %d\n", qelt_attempt, phase,
			qelt_negative(fail_resume_errno));
		return qelt_negative(fail_resume_errno);
	}
	return 0;
}

static int qelt_suspend(struct device *dev)
{
	return qelt_suspend_faults(dev, "suspend", true);
}

static int qelt_suspend_late(struct device *dev)
{
	return qelt_suspend_faults(dev, "suspend_late", true);
}

static int qelt_suspend_noirq(struct device *dev)
{
	int err = qelt_suspend_faults(dev, "suspend_noirq", false);

	if (err)
		return err;
	atomic_inc(&qelt_suspends);
	qelt_noirq_suspended = qelt_in_attempt;
	return 0;
}

static int qelt_resume_noirq(struct device *dev)
{
	atomic_inc(&qelt_resumes);
	if (qelt_noirq_suspended)
		atomic_inc(&qelt_sleeps);
	qelt_noirq_suspended = false;
	return qelt_resume_faults("resume_noirq", false);
}

static int qelt_resume_early(struct device *dev)
{
	return qelt_resume_faults("resume_early", true);
}

static int qelt_resume(struct device *dev)
{
	return qelt_resume_faults("resume", true);
}

static const struct dev_pm_ops qelt_pm_ops = {
	.suspend = qelt_suspend,
	.suspend_late = qelt_suspend_late,
	.suspend_noirq = qelt_suspend_noirq,
	.resume_noirq = qelt_resume_noirq,
	.resume_early = qelt_resume_early,
	.resume = qelt_resume,
};

static struct platform_driver qelt_driver = {
	.driver = {
		.name = QELT_NAME,
		.pm = &qelt_pm_ops,
	},
};

static int qelt_pm_notify(struct notifier_block *nb, unsigned long event, void *unused)
{
	switch (event) {
	case PM_SUSPEND_PREPARE:
		qelt_attempt++;
		qelt_in_attempt = true;
		qelt_noirq_suspended = false;
		if (wakeup_now("prepare")) {
			pr_info(QELT_NAME ": attempt %d: wakeup event in prepare\n", qelt_attempt);
			pm_wakeup_event(&qelt_pdev->dev, 0);
		}
		break;
	case PM_POST_SUSPEND:
		qelt_in_attempt = false;
		qelt_noirq_suspended = false;
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block qelt_pm_nb = {
	.notifier_call = qelt_pm_notify,
};

static int qelt_slp_cnt_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%d\n", atomic_read(&qelt_sleeps));
	return 0;
}

static int qelt_ap_show(struct seq_file *m, void *v)
{
	seq_printf(m, "suspend_cnt %d total_slp_cnt %d resume_cnt %d\n", atomic_read(&qelt_suspends),
		   atomic_read(&qelt_sleeps), atomic_read(&qelt_resumes));
	return 0;
}

static struct proc_dir_entry *qelt_debugstat_dir;
static struct proc_dir_entry *qelt_pdbg_dir;

static void qelt_remove_proc(void)
{
	proc_remove(qelt_pdbg_dir);
	proc_remove(qelt_debugstat_dir);
}

static int __init qelt_init(void)
{
	struct proc_dir_entry *slp_info;
	int err;

	qelt_debugstat_dir = proc_mkdir("qelt-debugstat", NULL);
	qelt_pdbg_dir = proc_mkdir("qelt_pdbg", NULL);
	slp_info = qelt_pdbg_dir ? proc_mkdir("slp_info", qelt_pdbg_dir) : NULL;
	if (!qelt_debugstat_dir || !slp_info ||
	    !proc_create_single("slp_cnt", 0444, qelt_debugstat_dir, qelt_slp_cnt_show) ||
	    !proc_create_single("AP", 0444, slp_info, qelt_ap_show)) {
		err = -ENOMEM;
		goto fail_proc;
	}

	err = register_pm_notifier(&qelt_pm_nb);
	if (err)
		goto fail_proc;
	err = platform_driver_register(&qelt_driver);
	if (err)
		goto fail_notifier;
	qelt_pdev = platform_device_register_simple(QELT_NAME, PLATFORM_DEVID_NONE, NULL, 0);
	if (IS_ERR(qelt_pdev)) {
		err = PTR_ERR(qelt_pdev);
		goto fail_driver;
	}
	/* Its wakeup source, for the wakeup-event faults. */
	device_init_wakeup(&qelt_pdev->dev, true);
	pr_info(QELT_NAME ": counting completed suspends\n");
	return 0;

fail_driver:
	platform_driver_unregister(&qelt_driver);
fail_notifier:
	unregister_pm_notifier(&qelt_pm_nb);
fail_proc:
	qelt_remove_proc();
	return err;
}

static void __exit qelt_exit(void)
{
	device_init_wakeup(&qelt_pdev->dev, false);
	platform_device_unregister(qelt_pdev);
	platform_driver_unregister(&qelt_driver);
	unregister_pm_notifier(&qelt_pm_nb);
	qelt_remove_proc();
}

module_init(qelt_init);
module_exit(qelt_exit);
MODULE_DESCRIPTION("Sleep counter files of quorvel's test platform");
MODULE_LICENSE("GPL");
