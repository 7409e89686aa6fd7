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
 */
#include <linux/atomic.h>
#include <linux/init.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/pm.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/suspend.h>

#define QELT_NAME "qelt_slp"

static atomic_t qelt_sleeps = ATOMIC_INIT(0);
static atomic_t qelt_suspends = ATOMIC_INIT(0);
static atomic_t qelt_resumes = ATOMIC_INIT(0);
/* Set from PM_SUSPEND_PREPARE to PM_POST_SUSPEND. */
static bool qelt_in_attempt;
/* Set when the noirq suspend callback of the current attempt ran. */
static bool qelt_noirq_suspended;

static int qelt_suspend_noirq(struct device *dev)
{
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
	return 0;
}

static const struct dev_pm_ops qelt_pm_ops = {
	.suspend_noirq = qelt_suspend_noirq,
	.resume_noirq = qelt_resume_noirq,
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
		qelt_in_attempt = true;
		qelt_noirq_suspended = false;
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

static struct platform_device *qelt_pdev;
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
	platform_device_unregister(qelt_pdev);
	platform_driver_unregister(&qelt_driver);
	unregister_pm_notifier(&qelt_pm_nb);
	qelt_remove_proc();
}

module_init(qelt_init);
module_exit(qelt_exit);
MODULE_DESCRIPTION("Sleep counter files of quorvel's test platform");
MODULE_LICENSE("GPL");
